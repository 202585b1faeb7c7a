/*
 * Tests the handling of deep links that return from a native sign-in. The cases cover reading the
 * code and state from the link's query, matching the link against the pending sign-in, exchanging
 * the code with a loopback back end, and handing the token only to the program's own pages. They
 * also cover how links arrive: command-line arguments of a second instance, the JSON payload of
 * the deep-link event, and the deep-link service raising that event at start. A sign-in harness
 * supplies the app, a fake window backend, the recorded page scripts and a controllable sleeper.
 * Log capture checks the exact auth-target lines, which are asserted in full and in order.
 */
#include "lib/deep_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/deep_link_return.hpp"
#include "config/app_config.hpp"
#include "auth/sign_in.hpp"
#include "http_loopback.hpp"
#include "log_capture.hpp"
#include "sign_in_harness.hpp"

using namespace std::chrono_literals;
using http_loopback::Server;
using lumivane::auth::credential_error_script;
using lumivane::auth::credential_script;
using lumivane::auth::read_return_link;
using lumivane::testing::LogCapture;
using lumivane::testing::SignInHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The log target that every auth line carries; log.lines filters on it.
constexpr std::string_view kAuth = "lumivane_desktop_lib::auth";
// The page script that reports a failed resume; several tests expect it in place of the token
// script.
const std::string kResumeFailed = credential_error_script("La connexion n'a pas pu être reprise.");

// A URL that does not parse records a test failure but still returns about:blank, so the test runs
// on and reports any further failures.
tk::Url url_of(const std::string& text) {
  auto url = tk::Url::parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return url.ok() ? *url : *tk::Url::parse("about:blank");
}

// Builds a return link with the code and state placed raw in the query, so callers can pass
// percent-encoded text.
std::string return_link(const std::string& state, const std::string& code = "the-code") {
  return "lumivane://auth?code=" + code + "&state=" + state;
}

// A started sign-in whose exchange goes to a loopback back end answering `body`.
struct StartedSignIn {
  // The server member is declared before h and so is built first, so h can take its URL; the start
  // of the sign-in leaves a pending state and verifier in the harness.
  explicit StartedSignIn(const std::string& body, const std::string& page = "https://app.lumivane.example/home")
      : server(Server::response("200 OK", body)), h(server.url()) {
    h.open_main_window(page);
    lumivane::auth::start_native_sign_in(h.app());
  }
  Server server;
  SignInHarness h;
};

// --- the return link's query ------------------------------------------------

struct LinkCase {
  std::string name;
  std::string url;
  std::optional<std::pair<std::string, std::string>> expected;  // code, state
  // gtest prints only the case name, keeping long URLs out of failure messages.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class ReturnLinkQuery : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ReturnLinkQuery, reads_code_and_state_as_listed) {
  const auto& c = GetParam();
  auto link = read_return_link(url_of(c.url));
  ASSERT_EQ(link.has_value(), c.expected.has_value()) << c.url;
  if (link) {
    EXPECT_EQ(link->code, c.expected->first);
    EXPECT_EQ(link->state, c.expected->second);
  }
}

using P = std::pair<std::string, std::string>;
// The cases pin the rules: the last value of a repeated key wins, a bare key sets an empty value
// that is then refused, and empty pieces are skipped. Each piece splits at its first '='. '+' and
// percent escapes are decoded in keys and values alike. The 512-byte limit applies after decoding.
// The host must be "auth" in lower case, while the parser lowers the scheme. A fragment is not
// part of the query. Invalid UTF-8 becomes U+FFFD, and a '%' without two hex digits stays literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnLinkQuery,
    ::testing::Values(
        LinkCase{"plain", "lumivane://auth?code=c1&state=s1", P{"c1", "s1"}},
        LinkCase{"last_code_wins", "lumivane://auth?code=a&code=b&state=s", P{"b", "s"}},
        LinkCase{"bare_code_last_empties_it", "lumivane://auth?code=a&state=s&code", std::nullopt},
        LinkCase{"empty_pieces_are_skipped", "lumivane://auth?&&code=a&&state=s&", P{"a", "s"}},
        LinkCase{"split_at_the_first_equals", "lumivane://auth?code=a=b&state=s==", P{"a=b", "s=="}},
        LinkCase{"plus_and_percent_decode", "lumivane://auth?code=x+y%20z&state=%73", P{"x y z", "s"}},
        LinkCase{"keys_are_decoded_too", "lumivane://auth?co%64e=a&state=s", P{"a", "s"}},
        LinkCase{"code_of_512_bytes", "lumivane://auth?code=" + std::string(512, 'a') + "&state=s",
                 P{std::string(512, 'a'), "s"}},
        LinkCase{"code_of_513_bytes", "lumivane://auth?code=" + std::string(513, 'a') + "&state=s", std::nullopt},
        LinkCase{"length_is_measured_after_decoding", "lumivane://auth?code=" + [] {
                   std::string s;
                   for (int i = 0; i < 512; ++i) s += "%41";
                   return s;
                 }() + "&state=s", P{std::string(512, 'A'), "s"}},
        LinkCase{"513_plus_signs_are_513_spaces", "lumivane://auth?code=" + std::string(513, '+') + "&state=s",
                 std::nullopt},
        LinkCase{"state_of_513_bytes", "lumivane://auth?code=c&state=" + std::string(513, 's'), std::nullopt},
        LinkCase{"a_path_after_the_host_is_accepted", "lumivane://auth/callback/x?code=c&state=s", P{"c", "s"}},
        LinkCase{"capitals_in_the_host_are_refused", "lumivane://AUTH?code=c&state=s", std::nullopt},
        LinkCase{"capitals_in_the_scheme_are_lowered_by_the_parser", "LUMIVANE://auth?code=c&state=s", P{"c", "s"}},
        LinkCase{"another_host", "lumivane://other?code=c&state=s", std::nullopt},
        LinkCase{"another_scheme", "https://auth/?code=c&state=s", std::nullopt},
        LinkCase{"no_query", "lumivane://auth", std::nullopt},
        LinkCase{"empty_code", "lumivane://auth?code=&state=s", std::nullopt},
        LinkCase{"missing_state", "lumivane://auth?code=c", std::nullopt},
        LinkCase{"keys_are_case_sensitive", "lumivane://auth?Code=c&state=s", std::nullopt},
        LinkCase{"the_fragment_is_no_query", "lumivane://auth?code=c#state=s", std::nullopt},
        LinkCase{"invalid_utf8_becomes_replacement_characters", "lumivane://auth?code=%FF&state=s",
                 P{"\xEF\xBF\xBD", "s"}},
        LinkCase{"two_invalid_bytes_are_two_characters", "lumivane://auth?code=%FF%FF&state=s",
                 P{"\xEF\xBF\xBD\xEF\xBF\xBD", "s"}},
        LinkCase{"a_truncated_sequence_is_one_character", "lumivane://auth?code=a%E2%82b&state=s",
                 P{"a\xEF\xBF\xBD" "b", "s"}},
        LinkCase{"a_percent_without_hex_digits_is_literal_text", "lumivane://auth?code=%zz&state=s%",
                 P{"%zz", "s%"}},
        LinkCase{"a_percent_with_one_hex_digit_is_literal_text", "lumivane://auth?code=%4&state=%4g",
                 P{"%4", "%4g"}},
        LinkCase{"a_nul_byte_is_a_byte", "lumivane://auth?code=%00&state=s", P{std::string(1, '\0'), "s"}}),
    [](const auto& info) { return info.param.name; });

// --- handle_deep_link ---------------------------------------------------------

TEST(DeepLinkReturn, an_unrelated_link_is_logged_and_leaves_the_pending_sign_in) {
  LogCapture log("deep-link");
  SignInHarness h;
  h.open_main_window();
  lumivane::auth::start_native_sign_in(h.app());
  // The link has no state, so it is treated as unrelated: only an info line is logged, and the
  // pending sign-in and the window stay untouched.
  lumivane::auth::handle_deep_link(h.app(), url_of("lumivane://auth?code=c"));
  EXPECT_TRUE(h.pending().has_value());
  EXPECT_THAT(log.lines(kAuth), ElementsAre(HasSubstr("connexion demarree"),
                                            "[INFO][lumivane_desktop_lib::auth] lien profond sans rapport avec la "
                                            "connexion, ignore"));
  EXPECT_TRUE(h.backend().window("main")->operations.empty());
}

TEST(DeepLinkReturn, a_link_without_a_pending_sign_in_is_ignored_after_focusing) {
  LogCapture log("deep-link");
  SignInHarness h;
  h.open_main_window();
  h.backend().window("main")->minimized = true;
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link("s")));
  // Even with nothing pending, a return link first brings the window back: it is unminimised, then
  // shown, then focused.
  EXPECT_THAT(h.backend().window("main")->operations, ElementsAre("unminimize", "show", "focus"));
  EXPECT_THAT(log.lines(kAuth),
              ElementsAre("[INFO][lumivane_desktop_lib::auth] retour de connexion recu",
                          "[WARN][lumivane_desktop_lib::auth] retour de connexion sans parcours en cours, ignore"));
}

TEST(DeepLinkReturn, without_auth_state_a_return_link_finds_no_sign_in) {
  LogCapture log("deep-link");
  // Without the auth state registered, the link is handled as if no sign-in were pending, and no
  // script reaches the page.
  SignInHarness h("", /*register_auth_state=*/false);
  h.open_main_window();
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link("s")));
  EXPECT_THAT(log.lines(kAuth), ElementsAre(HasSubstr("retour de connexion recu"),
                                            "[WARN][lumivane_desktop_lib::auth] retour de connexion sans parcours en "
                                            "cours, ignore"));
  EXPECT_TRUE(h.scripts().empty());
}

TEST(DeepLinkReturn, a_correct_link_exchanges_the_code_and_the_verifier_and_hands_the_token_over) {
  LogCapture log("deep-link");
  StartedSignIn run(R"({"success":true,"customToken":"secret-token-1"})");
  auto& h = run.h;
  auto& server = run.server;
  const auto pending = h.pending();
  ASSERT_TRUE(pending);

  // The code "c%2Fode" is decoded to "c/ode" before it goes into the exchange body.
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(pending->state, "c%2Fode")));
  // The pending sign-in is consumed as soon as the state matches, before the exchange answers.
  EXPECT_FALSE(h.pending().has_value());
  ASSERT_TRUE(h.wait_for_script(credential_script("secret-token-1")));
  ASSERT_EQ(server.requests().size(), 1u);
  // The request body carries the decoded code and the verifier of the pending sign-in.
  EXPECT_EQ(server.requests()[0].body, "{\"code\":\"c/ode\",\"verifier\":\"" + pending->verifier + "\"}");
  EXPECT_THAT(log.lines(kAuth), ElementsAre(HasSubstr("connexion demarree"), HasSubstr("retour de connexion recu"),
                                            "[INFO][lumivane_desktop_lib::auth] state verifie, echange du code en "
                                            "cours",
                                            "[INFO][lumivane_desktop_lib::auth] jeton recu, remise a la page"));
  // The token may go to the page but must never appear in the log.
  EXPECT_EQ(log.text().find("secret-token-1"), std::string::npos) << "the token reached the log";

  // The completed sign-in's time-out wakes to nothing.
  h.sleeper().release(0);
  // Release lets the sign-in's time-out wake; since the sign-in has already completed, the wake
  // must add no script.
  ASSERT_TRUE(h.sleeper().wait_woken(0));
  h.backend().pump_for(100ms);
  EXPECT_THAT(h.scripts(), ElementsAre(credential_script("secret-token-1")));
}

TEST(DeepLinkReturn, the_same_correct_link_twice_starts_one_exchange) {
  LogCapture log("deep-link");
  StartedSignIn run(R"({"success":true,"customToken":"t"})");
  auto& h = run.h;
  auto& server = run.server;
  // The same URL is handled twice in a row; the first call consumes the pending sign-in.
  const auto link = url_of(return_link(h.pending()->state));
  lumivane::auth::handle_deep_link(h.app(), link);
  lumivane::auth::handle_deep_link(h.app(), link);
  ASSERT_TRUE(h.wait_for_script(credential_script("t")));
  h.backend().pump_for(100ms);
  // After pumping, still one request reaches the server, so the second link started no exchange.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(log.lines(kAuth), ::testing::Contains("[WARN][lumivane_desktop_lib::auth] retour de connexion sans "
                                                    "parcours en cours, ignore"));
}

TEST(DeepLinkReturn, a_wrong_state_uses_up_the_sign_in_so_the_right_one_then_finds_none) {
  LogCapture log("deep-link");
  StartedSignIn run(R"({"success":true,"customToken":"t"})");
  auto& h = run.h;
  auto& server = run.server;
  const std::string state = h.pending()->state;
  std::string wrong = state;
  // Only the last character is changed, to 'A' or 'B', whichever differs from it, so the wrong
  // state is as long as the right one.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(wrong)));
  // A mismatched state still consumes the pending sign-in, so a later correct link cannot complete
  // it.
  EXPECT_FALSE(h.pending().has_value());
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(state)));
  h.backend().pump_for(200ms);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(h.scripts().empty());
  EXPECT_THAT(log.lines(kAuth),
              ElementsAre(HasSubstr("connexion demarree"), HasSubstr("retour de connexion recu"),
                          "[WARN][lumivane_desktop_lib::auth] state inattendu sur le lien de retour, ignore",
                          HasSubstr("retour de connexion recu"), HasSubstr("sans parcours en cours")));
}

TEST(DeepLinkReturn, a_refused_exchange_tells_the_page_and_logs_the_reason) {
  LogCapture log("deep-link");
  // The server answers 200 with success false; the test expects the refusal to be logged with the
  // HTTP status.
  StartedSignIn run(R"({"success":false})");
  auto& h = run.h;
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(h.pending()->state)));
  ASSERT_TRUE(h.wait_for_script(kResumeFailed));
  EXPECT_THAT(log.lines(kAuth), ::testing::Contains("[WARN][lumivane_desktop_lib::auth] echange du code: reprise de "
                                                    "session refusee (200 OK)"));
}

TEST(DeepLinkReturn, a_token_for_a_page_of_another_site_is_withheld) {
  LogCapture log("deep-link");
  StartedSignIn run(R"({"success":true,"customToken":"secret-token-2"})");
  auto& h = run.h;
  // The main window moves to another site's page after the sign-in has started; delivery is
  // checked against the page shown when the token arrives.
  h.show_page("https://elsewhere.example/phish");
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(h.pending()->state)));
  ASSERT_TRUE(h.wait_for_script(kResumeFailed));
  h.backend().pump_for(50ms);
  // Only the failure script reaches that page; the token script is never run.
  EXPECT_THAT(h.scripts(), ElementsAre(kResumeFailed));
  EXPECT_THAT(log.lines(kAuth), ::testing::Contains("[WARN][lumivane_desktop_lib::auth] jeton non remis : la page "
                                                    "n'est pas une page Lumivane"));
}

TEST(DeepLinkReturn, the_start_page_is_an_own_page) {
  // The sign-in starts on the shell's start page, which counts as one of the program's own pages.
  StartedSignIn run(R"({"success":true,"customToken":"t3"})", tk::shell_page_url("index.html"));
  auto& h = run.h;
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(h.pending()->state)));
  ASSERT_TRUE(h.wait_for_script(credential_script("t3")));
}

struct HandOffCase {
  const char* name;
  std::string page;
  bool delivered;
  friend void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }
};

class CredentialHandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(CredentialHandOff, the_token_reaches_an_own_page_and_nothing_else) {
  const auto& c = GetParam();
  StartedSignIn run(R"({"success":true,"customToken":"t-hand-off"})", c.page);
  auto& h = run.h;
  lumivane::auth::handle_deep_link(h.app(), url_of(return_link(h.pending()->state)));
  // The page gets either the token script or the failure script, never both, which the ElementsAre
  // check confirms after extra pumping.
  const std::string expected = c.delivered ? credential_script("t-hand-off") : kResumeFailed;
  ASSERT_TRUE(h.wait_for_script(expected));
  h.backend().pump_for(50ms);
  EXPECT_THAT(h.scripts(), ElementsAre(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CredentialHandOff,
    ::testing::Values(HandOffCase{"own_page", "https://app.lumivane.example/home", true},
                      HandOffCase{"own_page_with_a_lone_percent", "https://app.lumivane.example/search?q=100%", true},
                      HandOffCase{"start_page", "webshell://localhost/index.html", true},
                      HandOffCase{"loopback_page_named_like_the_shell", "http://webshell.localhost:8080/", false},
                      HandOffCase{"loopback_page_named_like_the_start_page", "http://webshell.localhost/index.html",
                                  false},
                      HandOffCase{"allowed_outside_site", "https://payments.example/checkout", false},
                      HandOffCase{"own_domain_over_http", "http://app.lumivane.example/", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the second instance and the deep-link event ---------------------------

TEST(SecondInstance, keeps_the_own_scheme_urls_in_order_and_drops_the_rest) {
  // The first argument is the executable path. The scheme must equal "lumivane" exactly after the
  // parser lowers it; "lumivane-chrome" and "lumivanex" fail, as do plain files, https and the
  // empty string.
  auto urls = lumivane::lib::own_scheme_urls({"/usr/bin/lumivane-desktop", "lumivane://auth?code=1&state=a",
                                              "notes.txt", "https://app.lumivane.example/",
                                              "lumivane-chrome://localhost/", "lumivanex://auth",
                                              "lumivane://auth?code=%zz&state=s",
                                              "LUMIVANE://auth?code=2&state=b", ""});
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0].str(), "lumivane://auth?code=1&state=a");
  EXPECT_EQ(urls[1].str(), "lumivane://auth?code=%zz&state=s");
  // The upper-case link is returned in its parsed form, with the scheme lowered.
  EXPECT_EQ(urls[2].str(), "lumivane://auth?code=2&state=b");
}

TEST(SecondInstance, a_return_link_with_a_lone_percent_is_read_and_its_code_exchanged_as_written) {
  LogCapture log("deep-link");
  StartedSignIn run(R"({"success":true,"customToken":"t-percent"})");
  auto& h = run.h;
  // The code "%zz" passes through the query reader unchanged, and the test expects it in the
  // exchange body unchanged.
  lumivane::lib::on_second_instance(h.app(), {"/usr/bin/lumivane-desktop", return_link(h.pending()->state, "%zz")},
                                    "/");
  ASSERT_TRUE(h.wait_for_script(credential_script("t-percent")));
  ASSERT_EQ(run.server.requests().size(), 1u);
  // rfind with position 0 checks that the body starts with this prefix.
  EXPECT_EQ(run.server.requests()[0].body.rfind("{\"code\":\"%zz\",", 0), 0u) << run.server.requests()[0].body;
  EXPECT_THAT(log.lines(kAuth), ::testing::Contains("[INFO][lumivane_desktop_lib::auth] retour de connexion recu"));
}

TEST(SecondInstance, thousands_of_arguments_are_looked_at_without_harm) {
  const std::vector<std::string> garbage = {std::string(300, '%'), "\xff\xfe:\x01", "lumivane-chrome://x/",
                                            std::string(7000, 'a'), ":", "lumivane"};
  std::vector<std::string> args;
  for (std::size_t i = 0; i < 5000; ++i) {
    // Every seventh argument, from i = 0 to 4998, is a valid link; the rest cycle through
    // malformed and other-scheme strings.
    args.push_back(i % 7 == 0 ? "lumivane://auth?code=c&state=" + std::to_string(i) : garbage[i % garbage.size()]);
  }
  // 715 is the count of multiples of 7 in 0..4999, since 4998 = 7 × 714 and zero counts too.
  EXPECT_EQ(lumivane::lib::own_scheme_urls(args).size(), 715u);
}

TEST(SecondInstance, brings_the_window_forward_then_passes_each_link_on) {
  LogCapture log("deep-link");
  SignInHarness h;
  h.open_main_window();
  h.backend().window("main")->minimized = true;
  // With no link among the arguments, the window is still brought forward, and nothing reaches the
  // sign-in code.
  lumivane::lib::on_second_instance(h.app(), {"/usr/bin/lumivane-desktop"}, "/");
  EXPECT_THAT(h.backend().window("main")->operations, ElementsAre("unminimize", "show", "focus"));
  EXPECT_TRUE(log.lines(kAuth).empty());

  // Of the arguments, the link without state is logged as unrelated, a.txt is dropped, and the
  // full return link finds no pending sign-in.
  lumivane::lib::on_second_instance(h.app(), {"/usr/bin/lumivane-desktop", "lumivane://auth?code=c", "a.txt",
                                              "lumivane://auth?code=c&state=s"},
                                    "/");
  EXPECT_THAT(log.lines(kAuth), ElementsAre(HasSubstr("lien profond sans rapport"), HasSubstr("retour de connexion recu"),
                                            HasSubstr("sans parcours en cours")));
}

struct PayloadCase {
  std::string name;
  std::string payload;
  std::optional<std::size_t> urls;
  friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
};

class DeepLinkPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(DeepLinkPayload, reads_only_an_array_of_url_strings) {
  auto urls = lumivane::lib::read_deep_link_payload(GetParam().payload);
  ASSERT_EQ(urls.has_value(), GetParam().urls.has_value());
  if (urls) {
    EXPECT_EQ(urls->size(), *GetParam().urls);
  }
}

// The reader checks JSON shape and URL parsing but not the scheme. Any non-string, any unparseable
// entry, trailing text, a trailing comma, an embedded NUL or invalid UTF-8 makes the whole payload
// fail. 100000 unclosed brackets must fail and not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLinkPayload,
    ::testing::Values(PayloadCase{"empty_array", "[]", 0},
                      PayloadCase{"one_link_with_white_space", " \n[\"lumivane://auth?code=c&state=s\"]\t", 1},
                      PayloadCase{"another_scheme_still_passes", R"(["https://app.lumivane.example/"])", 1},
                      PayloadCase{"two_links", R"(["lumivane://auth?a","lumivane://auth?b"])", 2},
                      PayloadCase{"one_string_not_a_url", R"(["lumivane://auth?a","not a url"])", std::nullopt},
                      PayloadCase{"a_number", R"(["lumivane://auth?a",1])", std::nullopt},
                      PayloadCase{"null", "[null]", std::nullopt},
                      PayloadCase{"nested_array", R"([["lumivane://auth?a"]])", std::nullopt},
                      PayloadCase{"an_object", R"({"url":"lumivane://auth?a"})", std::nullopt},
                      PayloadCase{"a_bare_string", R"("lumivane://auth?a")", std::nullopt},
                      PayloadCase{"text_after_the_array", R"(["lumivane://auth?a"] x)", std::nullopt},
                      PayloadCase{"trailing_comma", R"(["lumivane://auth?a",])", std::nullopt},
                      PayloadCase{"nul_inside_a_string", R"(["lumivane://auth?a\u0000b"])", std::nullopt},
                      PayloadCase{"not_json", "lumivane://auth?a", std::nullopt},
                      PayloadCase{"nothing", "", std::nullopt},
                      PayloadCase{"invalid_utf8", "[\"lumivane://auth?\xff\"]", std::nullopt},
                      PayloadCase{"deep_nesting", std::string(100000, '['), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(DeepLinkEvent, a_bad_payload_passes_nothing_on) {
  LogCapture log("deep-link");
  SignInHarness h;
  h.open_main_window();
  // One bad entry rejects the whole payload, so not even the valid return link before it is passed
  // on.
  lumivane::lib::on_deep_link_event(h.app(), R"(["lumivane://auth?code=c&state=s","not a url"])");
  EXPECT_TRUE(log.lines(kAuth).empty());
  // Every URL of a good payload is passed on whatever its scheme: the https link is logged as
  // unrelated, then the return link finds no sign-in.
  lumivane::lib::on_deep_link_event(h.app(), R"(["https://app.lumivane.example/","lumivane://auth?code=c&state=s"])");
  EXPECT_THAT(log.lines(kAuth), ElementsAre(HasSubstr("lien profond sans rapport"), HasSubstr("retour de connexion recu"),
                                            HasSubstr("sans parcours en cours")));
}

// --- the deep-link service ------------------------------------------------

// Listens from its own initialisation on, so it hears what later services raise.
class EventRecorder : public tk::Plugin {
 public:
  explicit EventRecorder(std::shared_ptr<std::vector<std::string>> payloads) : payloads_(std::move(payloads)) {}
  std::string name() const override { return "event-recorder"; }
  tk::Status initialize(const tk::ApplicationHandle& app) override {
    // The lambda holds its own copy of the shared pointer, so recorded payloads stay reachable
    // after the recorder is gone.
    app.listen_any_event("deep-link://new-url", [p = payloads_](const std::string& payload) { p->push_back(payload); });
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::string>> payloads_;
};

// The recorder is added before the service, so it listens from its initialisation on when the
// service raises its start event; pumping delivers the queued events.
std::vector<std::string> deep_link_event_at_start(std::vector<std::string> args) {
  auto payloads = std::make_shared<std::vector<std::string>>();
  auto ctx = lumivane::testing::minimal_context();
  // The program's own service settings supply the scheme list that the service filters on.
  ctx.config.services = lumivane::config::service_settings();  // as built into the program
  std::vector<std::unique_ptr<tk::Plugin>> services;
  services.push_back(std::make_unique<EventRecorder>(payloads));
  services.push_back(std::make_unique<tk::DeepLinkService>([args] { return args; }));
  lumivane::testing::AppFixture f(std::move(ctx), std::move(services));
  f.backend().pump();
  return *payloads;
}

TEST(DeepLinkService, raises_one_event_with_the_own_scheme_urls_of_the_command_line) {
  // The event carries a single JSON array with the program's own-scheme links in order; the
  // upper-case scheme comes out lowered and the https link is left out.
  EXPECT_THAT(deep_link_event_at_start({"/usr/bin/lumivane-desktop", "lumivane://auth?code=1&state=2",
                                        "https://app.lumivane.example/", "LUMIVANE://auth?x"}),
              ElementsAre(R"(["lumivane://auth?code=1&state=2","lumivane://auth?x"])"));
}

TEST(DeepLinkService, raises_nothing_without_an_own_scheme_url) {
  // With no matching URL the service raises no event at all, not an empty array.
  EXPECT_TRUE(deep_link_event_at_start({"/usr/bin/lumivane-desktop", "--flag", "lumivane-chrome://localhost/"}).empty());
}

TEST(DeepLinkService, reads_the_schemes_of_its_settings) {
  auto ctx = lumivane::testing::minimal_context();
  ctx.config.services["deep-link"] = nlohmann::json{{"desktop", {{"schemes", {"Lumivane", "other"}}}}};
  std::vector<std::unique_ptr<tk::Plugin>> services;
  services.push_back(std::make_unique<tk::DeepLinkService>([] { return std::vector<std::string>{"p"}; }));
  lumivane::testing::AppFixture f(std::move(ctx), std::move(services));
  auto* service = f.app().plugin<tk::DeepLinkService>();
  ASSERT_NE(service, nullptr);
  // Scheme names from the settings come back lower-cased, so "Lumivane" reads as "lumivane".
  EXPECT_THAT(service->schemes(), ElementsAre("lumivane", "other"));
}

TEST(DeepLinkService, setup_listens_only_after_the_start_event) {
  LogCapture log("deep-link");
  auto ctx = lumivane::testing::minimal_context();
  ctx.config.services["deep-link"] = nlohmann::json{{"desktop", {{"schemes", {"lumivane"}}}}};
  std::vector<std::unique_ptr<tk::Plugin>> services;
  services.push_back(std::make_unique<tk::DeepLinkService>(
      [] { return std::vector<std::string>{"p", "lumivane://auth?code=c&state=s"}; }));
  lumivane::testing::AppFixture f(std::move(ctx), std::move(services));
  f.start();
  f.backend().pump();
  // The link on the command line at start must not reach the sign-in.
  EXPECT_TRUE(log.lines(kAuth).empty());
  // A later event reaches the sign-in through setup's listener.
  f.app().emit_event("deep-link://new-url", R"(["lumivane://auth?code=c&state=s"])");
  f.backend().pump();
  EXPECT_THAT(log.lines(kAuth), ElementsAre(HasSubstr("retour de connexion recu"), HasSubstr("sans parcours en cours")));
}

}  // namespace
