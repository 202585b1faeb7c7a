/*
 * Performs one HTTP GET with libcurl, streaming the body into a Sink that enforces a size cap. get
 * configures a fresh easy handle (protocols, redirects, timeouts, TLS, size limit) and runs the
 * transfer. It then maps the outcome to a Response or to an error that quotes the URL through
 * log::untrusted. on_data is the write callback; it shares the Sink with get and queries the
 * announced length through the same handle.
 */
#include "http_get.hpp"

#include <curl/curl.h>

#include <mutex>

#include "toolkit/log.hpp"

namespace tk::http {

namespace {

// Per-transfer state shared by get and on_data. curl is kept so that the callback can ask for the
// announced length; reserved marks that this check has been done.
struct Sink {
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool reserved = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->reserved) {
    // The headers are in by the first byte of the body.
    sink->reserved = true;
    curl_off_t length = -1;
    // An unknown (-1) or zero length reserves nothing. An announced 2 MiB against the default 1
    // MiB cap fails before any byte is stored.
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      if (static_cast<std::uint64_t>(length) > sink->max_bytes) {
        sink->too_large = true;
        return 0;
      }
      sink->body.reserve(static_cast<std::size_t>(length));
    }
  }
  // The cap is also checked against each chunk, since the length may be missing or wrong.
  // Returning fewer bytes than given makes libcurl stop with a write error.
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  sink->body.insert(sink->body.end(), bytes, bytes + n);
  return n;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<Response> get(const std::string& url, const GetOptions& options) {
  global_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return make_error("cannot start an HTTP transfer");
  Sink sink;
  sink.curl = curl;
  sink.max_bytes = options.max_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  // The same list governs redirects, so an https-only request is never followed to plain http.
  const char* protocols = options.allow_http ? "http,https" : "https";

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
  // Less than 1 byte per second for stall_timeout seconds ends the transfer with
  // CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
  if (!options.verify_tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status is read before the handle is freed. A failed transfer leaves it 0, but that value
  // is never returned.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  const std::string quoted = log::untrusted(url);
  // too_large is checked first, because the abort it triggers surfaces as a write error rather
  // than as a size error.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return make_error(quoted + ": response larger than " + std::to_string(options.max_bytes) + " bytes");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return make_error(quoted + ": transfer stalled or took too long");
  if (code != CURLE_OK) {
    // libcurl's text may name hosts and paths from the URL or a redirect.
    return make_error(quoted + ": " + log::untrusted(error_text[0] ? error_text : curl_easy_strerror(code)));
  }
  return Response{status, std::move(sink.body)};
}

}  // namespace tk::http
