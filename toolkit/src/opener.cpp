#include <gio/gio.h>

#include <algorithm>
#include <array>

#include "service_support.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"
#include "toolkit/url.hpp"

namespace tk {

namespace {

constexpr std::array<std::string_view, 5> kDesktopSchemes = {"http", "https", "mailto", "tel", "sms"};

// Only web, mail, telephone and SMS addresses reach the desktop's handlers,
// whoever asks; they get the address as parsed, the one that was judged.
Result<std::string> desktop_url(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return make_error("Not allowed to open url " + text + ": " + url.error().message);
  if (std::find(kDesktopSchemes.begin(), kDesktopSchemes.end(), url->scheme()) == kDesktopSchemes.end()) {
    return make_error("Not allowed to open url " + text + ": only http, https, mailto, tel and sms URLs are opened");
  }
  return url->str();
}

// Hands an address that desktop_url returned to the desktop's default handler.
Status launch_with_desktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

// The opener's own launcher (a test's), else the desktop's handler.
Status hand_over(const SystemOpener::Launcher& launcher, const std::string& url) {
  return launcher ? launcher(url) : launch_with_desktop(url);
}

}  // namespace

namespace service_support {
Status launch_default_handler(const std::string& text) {
  auto url = desktop_url(text);
  if (!url) return url.error();
  return launch_with_desktop(*url);
}
}  // namespace service_support

namespace service_scripts {
extern const std::string_view OPENER_CLICK;
}

SystemOpener::SystemOpener(Launcher launcher) : launcher_(std::move(launcher)) {}

Status SystemOpener::open_url(const std::string& url) const {
  auto checked = desktop_url(url);
  if (!checked) return checked.error();
  return hand_over(launcher_, *checked);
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
  auto checked = desktop_url(*url);
  if (!checked) {
    responder.reject(checked.error().message);
    return true;
  }
  if (auto opened = hand_over(launcher_, *checked); !opened) {
    responder.reject("Failed to open url " + *url + ": " + opened.error().message);
    return true;
  }
  responder.resolve(nullptr);
  return true;
}

}  // namespace tk
