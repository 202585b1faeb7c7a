#include <gio/gio.h>

#include "service_support.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"

namespace tk {

namespace service_support {
Status launch_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}
}  // namespace service_support

namespace service_scripts {
extern const std::string_view OPENER_CLICK;
}

SystemOpener::SystemOpener(Launcher launcher) : launcher_(std::move(launcher)) {}

Status SystemOpener::open_url(const std::string& url) const {
  return launcher_ ? launcher_(url) : service_support::launch_default_handler(url);
}

std::vector<std::string> SystemOpener::page_scripts() const { return {std::string(service_scripts::OPENER_CLICK)}; }

bool SystemOpener::invoke_command(const std::string& command, const ApplicationHandle& app,
                                  const InvokeRequest& request, const InvokeResponder& responder) {
  if (command != "open_url") return false;
  auto url = service_support::required_string_arg(request, "url", "open_url", responder);
  if (!url) return true;
  // Only what the opener's scope admits leaves the program.
  const PermissionScope* scope = app.context().access.global_scope("opener");
  if (scope == nullptr || !scope_admits(*scope, "url", *url)) {
    responder.reject("Not allowed to open url " + *url);
    return true;
  }
  if (auto opened = open_url(*url); !opened) {
    responder.reject("Failed to open url " + *url + ": " + opened.error().message);
    return true;
  }
  responder.resolve(nullptr);
  return true;
}

}  // namespace tk
