/*
 * Tests the hand-off code exchange. exchange_code posts a code and a verifier as JSON and yields
 * either the custom token or an error message, and read_exchange_response decodes the reply body.
 * Each exchange runs through run_exchange on its own io_context against a loopback Server that
 * answers with fixed bytes and records every request. The cases show that the result follows the
 * body and not the status, and that only a strict set of shapes is accepted. They also show that
 * refused ports, silence and failing proxy tunnels are sending failures, and that decoding errors
 * never quote the body.
 */
#include "handoff/exchange.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include "handoff/exchange_response.hpp"
#include "http_loopback.hpp"
#include "scoped_env.hpp"
#include "tcp_loopback.hpp"

using namespace std::chrono_literals;
using http_loopback::Server;
using lumivane::handoff::exchange_code;
using lumivane::handoff::read_exchange_response;

namespace {

// Spawns the coroutine detached and runs the context until no work is left. out is filled only
// when exchange_code completed, so an empty out becomes an error instead of a dereference of an
// empty optional.
tk::Result<std::string> run_exchange(const std::string& url, std::chrono::milliseconds timeout = 5000ms) {
  asio::io_context io;
  std::optional<tk::Result<std::string>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await exchange_code(url, "the-code", "the-verifier", timeout)); },
      asio::detached);
  io.run();
  if (!out) return tk::make_error("the exchange did not finish");
  return std::move(*out);
}

// ok says whether the exchange must succeed. expected is compared with the token on success and
// with the error message on failure.
struct ExchangeCase {
  std::string name;
  std::string status;
  std::string body;
  std::string expected;  // the token, or the error text
  bool ok;
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

class ExchangeAnswers : public ::testing::TestWithParam<ExchangeCase> {};

// The status line and body come from the case. The assertion on ok prints whichever text came
// back. For example, "500 Internal Server Error" with success true still delivers "tok-500", and
// "403 Go Away" is reported as "403 Forbidden" because the server's own phrase is dropped.
TEST_P(ExchangeAnswers, the_result_follows_the_body_whatever_the_status) {
  const auto& c = GetParam();
  Server server(Server::response(c.status, c.body));
  ASSERT_TRUE(server.ok());
  auto result = run_exchange(server.url());
  ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error().message);
  EXPECT_EQ(result.ok() ? result.value() : result.error().message, c.expected);
}

// In text_after_the_object, the object is 36 bytes long, the blank is byte 37 and the "x" is byte
// 38, which is the position the error names. The array form is read by position, success first and
// token second. A nested "success" inside an unknown member is skipped. The HTML body fails at
// byte 1, its "<".
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeAnswers,
    ::testing::Values(
        ExchangeCase{"status_500_with_success_and_a_token_delivers", "500 Internal Server Error",
                     R"({"success":true,"customToken":"tok-500"})", "tok-500", true},
        ExchangeCase{"status_200_success_false_is_refused_with_its_reason_phrase", "200 OK", R"({"success":false})",
                     "reprise de session refusee (200 OK)", false},
        ExchangeCase{"refusal_shows_the_standard_phrase_not_the_servers", "403 Go Away", R"({"success":false})",
                     "reprise de session refusee (403 Forbidden)", false},
        ExchangeCase{"missing_token", "200 OK", R"({"success":true})", "le serveur n'a pas renvoye de jeton", false},
        ExchangeCase{"null_token", "200 OK", R"({"success":true,"customToken":null})",
                     "le serveur n'a pas renvoye de jeton", false},
        ExchangeCase{"empty_token", "200 OK", R"({"success":true,"customToken":""})",
                     "le serveur n'a pas renvoye de jeton", false},
        ExchangeCase{"token_without_success", "200 OK", R"({"customToken":"tok"})",
                     "reponse du serveur illisible (200 OK): error decoding response body: missing field `success`",
                     false},
        ExchangeCase{"duplicate_success", "200 OK", R"({"success":true,"success":true,"customToken":"tok"})",
                     "reponse du serveur illisible (200 OK): error decoding response body: duplicate field `success`",
                     false},
        ExchangeCase{"text_after_the_object", "200 OK", R"({"success":true,"customToken":"tok"} x)",
                     "reponse du serveur illisible (200 OK): error decoding response body: invalid JSON at byte 38",
                     false},
        ExchangeCase{"array_form", "200 OK", R"([true,"tok-array"])", "tok-array", true},
        ExchangeCase{"extra_members_are_skipped", "201 Created",
                     R"({"uid":{"a":[1,{"success":3}]},"success":true,"extra":null,"customToken":"tok-x"})", "tok-x",
                     true},
        ExchangeCase{"non_json_body", "502 Bad Gateway", "<html>bad gateway</html>",
                     "reponse du serveur illisible (502 Bad Gateway): error decoding response body: invalid JSON at "
                     "byte 1",
                     false}),
    [](const auto& info) { return info.param.name; });

// Exactly one request is sent: a POST to the URL's path with a JSON content type. Its body is
// compact, with no blanks, and has code before verifier.
TEST(Exchange, posts_the_compact_json_body_with_its_content_type) {
  Server server(Server::response("200 OK", R"({"success":true,"customToken":"t"})"));
  ASSERT_TRUE(run_exchange(server.url()).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /exchangeNativeSession HTTP/1.1\r\n")) << requests[0].head;
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].body, R"({"code":"the-code","verifier":"the-verifier"})");
}

TEST(Exchange, request_body_escapes_what_json_must) {
  EXPECT_EQ(lumivane::handoff::exchange_request_body("a\"b\\c\n", "é"), "{\"code\":\"a\\\"b\\\\c\\n\",\"verifier\":\"é\"}");
}

// The listener is only used to obtain a free port. Once it is closed, connecting there is refused,
// and the error carries the sending prefix rather than the unreadable one.
TEST(Exchange, an_unreachable_server_is_a_sending_failure) {
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener.port();
  listener.close();  // the port now refuses
  auto result = run_exchange("http://127.0.0.1:" + std::to_string(port) + "/exchangeNativeSession");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message.starts_with("echange impossible: ")) << result.error().message;
}

// Server("") answers nothing. The 5 s bound equals the helper's default timeout, so finishing
// under it shows that the 300 ms given was used.
TEST(Exchange, a_server_that_never_answers_times_out_as_a_sending_failure) {
  Server server("");
  ASSERT_TRUE(server.ok());
  const auto started = std::chrono::steady_clock::now();
  auto result = run_exchange(server.url(), 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message.starts_with("echange impossible: ")) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The head promises 100 bytes, but the connection closes after a few. Because a status was
// received, this is reported as an unreadable reply with "200 OK", not as a sending failure.
TEST(Exchange, a_body_cut_short_after_the_head_is_unreadable_with_the_status) {
  Server server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"success\":tr");
  auto result = run_exchange(server.url());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message.starts_with("reponse du serveur illisible (200 OK): "))
      << result.error().message;
}

// The bodies cover an invalid UTF-8 byte, text after the object, a wrong type for success and a
// three-item array. Each fails, and no message may contain the token-like text.
TEST(Exchange, decoding_errors_never_quote_the_body) {
  for (std::string body : {std::string("{\"success\":true,\"customToken\":\"SECRET\xff\"}"),
                           std::string("{\"success\":true,\"customToken\":\"SECRET\"} SECRET"),
                           std::string("{\"success\":\"SECRET\"}"), std::string("[true,\"SECRET\",\"SECRET\"]")}) {
    auto r = read_exchange_response(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
  }
}

// readable means read_exchange_response returns ok, not that a token is present: success false and
// a null token are both readable.
struct ReaderCase {
  std::string name;
  std::string body;
  bool readable;
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class ExchangeResponseReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ExchangeResponseReader, accepts_only_the_strict_shape) {
  EXPECT_EQ(read_exchange_response(GetParam().body).ok(), GetParam().readable) << GetParam().body;
}

// An unknown member may repeat, but success or customToken twice is rejected. The array form needs
// exactly two items with a boolean first and a string or null second. Even 100000 unclosed "["
// only yields a failed result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeResponseReader,
    ::testing::Values(
        ReaderCase{"success_false", R"({"success":false})", true},
        ReaderCase{"white_space_around", " \n{\"success\":true} \t\r\n", true},
        ReaderCase{"null_token", R"({"success":true,"customToken":null})", true},
        ReaderCase{"unknown_member_twice", R"({"other":1,"other":2,"success":true})", true},
        ReaderCase{"array_with_null", R"([false,null])", true},
        ReaderCase{"empty_object", R"({})", false},
        ReaderCase{"success_a_number", R"({"success":1})", false},
        ReaderCase{"success_a_string", R"({"success":"true"})", false},
        ReaderCase{"token_a_number", R"({"success":true,"customToken":5})", false},
        ReaderCase{"token_an_object", R"({"success":true,"customToken":{}})", false},
        ReaderCase{"token_twice", R"({"success":true,"customToken":"a","customToken":"b"})", false},
        ReaderCase{"second_object_after", R"({"success":true}{})", false},
        ReaderCase{"array_of_one", R"([true])", false},
        ReaderCase{"array_of_three", R"([true,"t",1])", false},
        ReaderCase{"array_success_a_string", R"(["true","t"])", false},
        ReaderCase{"empty_array", R"([])", false},
        ReaderCase{"bare_true", R"(true)", false},
        ReaderCase{"bare_string", R"("x")", false},
        ReaderCase{"empty_body", "", false},
        ReaderCase{"unclosed_object", R"({"success":true)", false},
        ReaderCase{"deep_nesting", std::string(100000, '['), false}),
    [](const auto& info) { return info.param.name; });

// The proxy settings of the environment, as the client reads them, for one
// test: only this proxy, for https.
class ProxyEnvironment {
 public:
  // All five other variables are unset and only https_proxy is set. Each ScopedEnv lives as long
  // as this object, so the settings hold for one test.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      vars_.push_back(std::make_unique<lumivane::testing::ScopedEnv>(name, std::nullopt));
    }
    vars_.push_back(std::make_unique<lumivane::testing::ScopedEnv>("https_proxy", proxy));
  }

 private:
  // Owns the scoped settings; they are held by pointer inside the vector.
  std::vector<std::unique_ptr<lumivane::testing::ScopedEnv>> vars_;
};

struct ProxyCase {
  std::string name;
  std::string answer;  // the proxy's bytes after the CONNECT request
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

class ExchangeThroughAProxy : public ::testing::TestWithParam<ProxyCase> {};

// The proxy's own answer is never taken for the server's: whatever the
// proxy does, no answer of the back end arrived, so the exchange could not be made.
TEST_P(ExchangeThroughAProxy, a_tunnel_that_fails_is_a_sending_failure) {
  // The loopback server plays the proxy and answers with the case's bytes. url("") gives its
  // address with an empty path. The https target makes the client open a CONNECT tunnel to
  // host:443, which must be the only request the proxy sees.
  Server proxy(GetParam().answer);
  ASSERT_TRUE(proxy.ok());
  ProxyEnvironment env(proxy.url(""));
  auto result = run_exchange("https://api.lumivane.example/exchangeNativeSession");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message.starts_with("echange impossible: ")) << result.error().message;
  EXPECT_EQ(result.error().message.find("illisible"), std::string::npos) << result.error().message;
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("CONNECT api.lumivane.example:443 HTTP/1.1\r\n")) << requests[0].head;
}

// The tunnel can be closed at once, or followed by a plain HTTP reply carrying a token where TLS
// was expected, or refused with 403 or 407. Each case must end as a sending failure and never
// deliver "from-the-proxy".
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeThroughAProxy,
    ::testing::Values(
        ProxyCase{"tunnel_opened_then_closed", "HTTP/1.1 200 Connection established\r\n\r\n"},
        ProxyCase{"tunnel_opened_then_a_plain_http_answer",
                  "HTTP/1.1 200 Connection established\r\n\r\n" +
                      Server::response("200 OK", R"({"success":true,"customToken":"from-the-proxy"})")},
        ProxyCase{"tunnel_refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
        ProxyCase{"proxy_wants_credentials",
                  "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                  "Content-Length: 5\r\n\r\nnope!"}),
    [](const auto& info) { return info.param.name; });

// Known codes get their standard phrase. 599 has none, so only the number is shown.
TEST(ExchangeStatus, shows_the_code_and_its_standard_reason_phrase) {
  EXPECT_EQ(lumivane::handoff::format_status_code(200), "200 OK");
  EXPECT_EQ(lumivane::handoff::format_status_code(500), "500 Internal Server Error");
  EXPECT_EQ(lumivane::handoff::format_status_code(404), "404 Not Found");
  EXPECT_EQ(lumivane::handoff::format_status_code(599), "599");
}

}  // namespace
