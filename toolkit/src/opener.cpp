#include <gio/gio.h>

#include "toolkit/services.hpp"

namespace tk {

namespace {
Status launch_default(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}
}  // namespace

SystemOpener::SystemOpener(Launcher launcher) : launcher_(std::move(launcher)) {}

Status SystemOpener::open_url(const std::string& url) const {
  return launcher_ ? launcher_(url) : launch_default(url);
}

}  // namespace tk
