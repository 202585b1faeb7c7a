/*
 * Builds the URLs of the local pages under SCHEME, trims request URIs down to their path, and
 * answers scheme requests with one of two built-in HTML pages. local_page_only and
 * serve_chrome_page rely on chrome_page_url and request_path to decide which page a URL names.
 */
#include "chrome/local_scheme.hpp"

#include "toolkit/log.hpp"
#include "updater/details_page.hpp"

namespace lumivane::chrome {

extern const std::string_view CHROME_HTML;

namespace {
constexpr std::string_view kTarget = "lumivane_desktop_lib";
}  // namespace

std::string chrome_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(SCHEME) + "://localhost/" + std::string(path);
}

std::function<bool(const std::string&)> local_page_only(std::string_view path) {
  // The full URL is built once and captured; the test is an exact string match, so the same page
  // with a query, a fragment or another host is refused.
  return [own = chrome_page_url(path)](const std::string& url) {
    if (url == own) return true;
    tk::log::warn(kTarget, "navigation bloquée: {}", tk::log::untrusted(url));
    return false;
  };
}

std::string_view request_path(std::string_view uri) {
  // Past "scheme://authority", if the URI has them.
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    auto path_start = uri.find_first_of("/?#");
    uri.remove_prefix(path_start == std::string_view::npos ? uri.size() : path_start);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  return uri.empty() ? std::string_view("/") : uri;
}

void serve_chrome_page(const tk::SchemeRequest& request, tk::SchemeResponder respond) {
  const std::string_view page = request_path(request.uri) == DETAILS_PATH ? updater::UPDATE_DETAILS_HTML : CHROME_HTML;
  tk::SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = std::string(page);
  respond(std::move(response));
}

}  // namespace lumivane::chrome
