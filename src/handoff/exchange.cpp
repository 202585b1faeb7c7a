/*
 * Posts a code and a verifier as JSON to an endpoint with libcurl and returns the token from the
 * answer. exchange_code drives a private multi handle from a coroutine, waiting on an asio timer
 * between steps instead of blocking the executor, while on_body and on_header fill a Transfer. The
 * outcome is then sorted into transport failure before a full head, oversized body, failure after
 * the head, unreadable answer, refusal, missing token, or the token.
 */
#include "handoff/exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "handoff/exchange_response.hpp"

namespace lumivane::handoff {

namespace {

// A body this large is no exchange answer; reading stops there.
constexpr std::size_t kMaxBody = 1 << 20;
// Upper bound, in milliseconds, on each wait between curl_multi_perform calls.
constexpr long kMaxPollMs = 10;

// Per-exchange state written by the callbacks: error receives libcurl's message text, and
// head_complete tells whether a final head reached its closing empty line.
struct Transfer {
  std::string body;
  long status = 0;
  bool head_complete = false;
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // 1 << 20 is 1,048,576 bytes. Returning a count other than n makes libcurl abort the transfer
  // with a write error, which too_large lets the caller tell apart.
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, n);
  return n;
}

// The head is complete at the empty line that ends a final (non-1xx) head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Example: "HTTP/1.1 200 OK" yields 200 from the three characters after the first space. Each
  // status line, interim 1xx ones included, starts the head over.
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    t->status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    t->head_complete = false;
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->head_complete = true;
  }
  return n;
}

std::string curl_error_text(CURLcode code, const Transfer& t) {
  if (t.error[0] != '\0') return t.error;
  return curl_easy_strerror(code);
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
  // The function-local static runs curl_global_init once even under concurrent first calls; its
  // outcome is not checked.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::string exchange_request_body(const std::string& code, const std::string& verifier) {
  // ordered_json keeps "code" before "verifier".
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  body["verifier"] = verifier;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<tk::Result<std::string>> exchange_code(std::string endpoint, std::string code, std::string verifier,
                                                       std::chrono::milliseconds timeout) {
  init_curl_once();
  const std::string body = exchange_request_body(code, verifier);
  // Kept on the heap so the address handed to the callbacks and to the error buffer stays fixed
  // for the whole transfer.
  auto transfer = std::make_unique<Transfer>();

  // The client: one multi handle and one easy handle, made for this exchange only.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!multi || !easy || !headers) co_return tk::make_error("echange impossible: client HTTP indisponible");

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS data, so body must outlive the loop below; it is a local
  // declared before the handles.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  // Redirects are not followed, so a 3xx answer goes to read_exchange_response as it is.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, transfer->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, transfer.get());
  // Through a proxy, its answer to CONNECT is no answer of the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "LumivaneDesktop");
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) co_return tk::make_error("echange impossible: client HTTP indisponible");

  asio::steady_timer timer(co_await asio::this_coro::executor);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    // Stops at the first CURLMSG_DONE or once no transfer is running.
    if (finished || running == 0) break;
    long wait_ms = kMaxPollMs;
    curl_multi_timeout(multi.get(), &wait_ms);
    // curl_multi_timeout gives -1 when it has no timeout, so that wait becomes 1 ms; 500 becomes
    // 10 ms and 0 becomes 1 ms.
    timer.expires_after(std::chrono::milliseconds(std::clamp(wait_ms, 1L, kMaxPollMs)));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The easy handle leaves the multi handle here; the unique_ptrs then free headers, easy and
  // multi, in the reverse of their declaration order.
  curl_multi_remove_handle(multi.get(), e);

  const Transfer& t = *transfer;
  // Without a complete final head there is no server answer to report, so the message names only
  // the transport failure.
  if (result != CURLE_OK && !t.head_complete) co_return tk::make_error("echange impossible: " + curl_error_text(result, t));
  const std::string status = format_status_code(t.status);
  // Checked before the other failures, since an oversized body also ends in a write error.
  if (t.too_large) co_return tk::make_error("reponse du serveur illisible (" + status + "): response body too large");
  if (result != CURLE_OK) {
    co_return tk::make_error("reponse du serveur illisible (" + status + "): " + curl_error_text(result, t));
  }
  auto response = read_exchange_response(t.body);
  if (!response) co_return tk::make_error("reponse du serveur illisible (" + status + "): " + response.error().message);
  if (!response->success) co_return tk::make_error("reprise de session refusee (" + status + ")");
  if (!response->custom_token || response->custom_token->empty()) {
    co_return tk::make_error("le serveur n'a pas renvoye de jeton");
  }
  co_return std::move(*response->custom_token);
}

}  // namespace lumivane::handoff
