#include "chrome/local_scheme.hpp"

namespace lumivane::chrome {

extern const std::string_view CHROME_PLACEHOLDER_HTML;

std::string chrome_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The engine serves custom schemes directly, so the page's origin is the scheme itself.
  return std::string(SCHEME) + "://localhost/" + std::string(path);
}

void serve_chrome_page(const tk::SchemeRequest&, tk::SchemeResponder respond) {
  tk::SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  response.body = std::string(CHROME_PLACEHOLDER_HTML);
  respond(std::move(response));
}

}  // namespace lumivane::chrome
