// Custom schemes served by the application's handlers through WebKit.

#include <libsoup/soup.h>

#include <atomic>

#include "gtk_backend_impl.hpp"

namespace tk::gtk {
namespace {

// The largest request body kept, 64 × 1024 × 1024 = 67,108,864 bytes; `read_body` enforces it.
constexpr gsize kMaxRequestBody = 64 * 1024 * 1024;

// Compares the lengths first, so `g_ascii_strncasecmp` never reads past either view;
// "content-type" matches "Content-Type".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the body in 16 KiB chunks until end of stream or a read error (n <= 0). The first chunk
// that would take the total past `kMaxRequestBody` is dropped, and reading stops there, so an
// oversized body arrives cut short rather than failing. For example, at 16 bytes under the cap,
// the next 16384-byte read is discarded. A request with no body stream gives an empty string.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0 || body.size() + static_cast<gsize>(n) > kMaxRequestBody) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// Builds the response from a copy of the body, with its exact length and the status code but no
// reason phrase. Every header is passed on. Each Content-Type header also sets the content type,
// so when there are several, the last one wins.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (iequals(name, "Content-Type")) webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Ends the request with a generic I/O failure that carries `message`.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One request's answer: taken once, on the main thread. A responder dropped
// without an answer ends the request with an error rather than leaving the
// page waiting.
class PendingRequest {
 public:
  // Takes its own reference on the request; whichever of `answer` or the destructor finishes the
  // request releases it.
  PendingRequest(std::shared_ptr<MainQueue> queue, WebKitURISchemeRequest* request)
      : queue_(std::move(queue)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // Runs when the last responder copy is gone. If nobody answered, the request fails with "no
  // response", on the main thread. Off the main thread the same work is posted to the queue.
  ~PendingRequest() {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = request_;
    auto done = [request] {
      fail(request, "no response");
      g_object_unref(request);
    };
    if (queue_->on_main_thread()) {
      done();
    } else if (!post_to(queue_, done)) {
      // The loop is gone: WebKit objects may not be touched off the main thread, so the reference stays.
    }
  }

  // The atomic exchange lets only the first answer through, even across threads; later answers and
  // the destructor then do nothing.
  void answer(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = request_;
    auto done = [request, r = std::move(response)] {
      finish(request, r);
      g_object_unref(request);
    };
    if (queue_->on_main_thread()) {
      done();
    } else {
      (void)post_to(queue_, std::move(done));  // dropped with the loop: nobody waits any more
    }
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitURISchemeRequest* request_;
  // Set by whichever of `answer` or the destructor runs first.
  std::atomic<bool> answered_{false};
};

// Copies method (GET when absent), URI, headers, body and the web view's label out of the WebKit
// request before the handler runs. The handler may keep the responder and answer later from any
// thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  if (entry->backend == nullptr || !entry->handler) {
    fail(request, "not served");
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.uri = uri != nullptr ? uri : "";
  // Headers are appended in the engine's order, and repeated names are kept as separate pairs.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
        },
        &req);
  }
  req.body = read_body(request);
  // The label is filled only for a web view this backend knows; otherwise it stays empty.
  if (auto v = entry->backend->web_view_for(webkit_uri_scheme_request_get_web_view(request))) req.web_view_label = v->label;

  // Shared by every copy of the responder, so the request ends unanswered only when the last copy
  // is dropped.
  auto pending = std::make_shared<PendingRequest>(entry->backend->queue(), request);
  SchemeResponder responder = [pending](SchemeResponse r) { pending->answer(std::move(r)); };
  auto handler = entry->handler;
  guarded([&] { handler(req, std::move(responder)); });
}

}  // namespace

Status GtkBackend::register_scheme(const std::string& scheme, SchemeHandler handler) {
  if (!initialised_) return make_error("backend not initialised");
  if (!handler) return make_error("no handler");
  // A scheme must start with an ASCII letter and hold only lowercase letters, digits, '+', '-' and
  // '.'. Uppercase is refused rather than folded: "app" passes, while "App" and "1app" fail.
  if (scheme.empty() || !g_ascii_isalpha(scheme[0])) return make_error("invalid scheme: " + scheme);
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return make_error("invalid scheme: " + scheme);
    if (g_ascii_isupper(c)) return make_error("invalid scheme: " + scheme);
  }
  if (local_schemes_.count(scheme) != 0) return make_error("scheme already registered: " + scheme);
  static const std::set<std::string> reserved = {"http", "https", "file", "data", "blob", "about", "ftp", "ws", "wss"};
  if (reserved.count(scheme) != 0) return make_error("reserved scheme: " + scheme);

  // WebKit gets only the raw `entry.get()` and no destroy callback; keeping the entry in
  // `schemes_` keeps that pointer valid.
  auto entry = std::make_shared<SchemeEntry>();
  entry->backend = this;
  entry->scheme = scheme;
  entry->handler = std::move(handler);
  schemes_.push_back(entry);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, entry.get(), nullptr);
  // Local: remote pages can neither navigate to, frame nor load these pages.
  // Secure: the pages are secure contexts, and may load https resources.
  // CORS-enabled: the pages may fetch() their own scheme.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Recorded last, once registration has gone through, so a refused scheme is never marked as
  // taken.
  local_schemes_.insert(scheme);
  return ok_status();
}

}  // namespace tk::gtk
