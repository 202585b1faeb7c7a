#include "lib/deep_link.hpp"

namespace lumivane::lib {

bool is_own_scheme_url(const tk::Url& url) { return url.scheme() == OWN_SCHEME; }

void on_second_instance(const tk::ApplicationHandle& app, std::vector<std::string>, std::string) {
  if (auto window = app.find_window("main")) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->focus();
  }
  // The own-scheme URLs are routed to the sign-in once it exists.
}

void on_deep_link_event(const tk::ApplicationHandle&, const std::string&) {
  // Routed to the sign-in once it exists.
}

void listen_for_deep_links(const tk::ApplicationHandle& app) {
  app.listen_any_event("deep-link://new-url", [app](const std::string& payload) { on_deep_link_event(app, payload); });
}

}  // namespace lumivane::lib
