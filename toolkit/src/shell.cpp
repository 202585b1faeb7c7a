/*
 * Handles the page's "open" command by handing a URL to the system opener. initialize reads the
 * "shell" entry of the app's services config once into a flag. invoke_command checks that flag and
 * a list of allowed schemes before calling the SystemOpener plugin. page_scripts gives the page
 * one script string.
 */
#include "service_support.hpp"
#include "toolkit/log.hpp"
#include "toolkit/services.hpp"

namespace tk {

namespace service_scripts {
extern const std::string_view SHELL_CLICK;
}

namespace {

constexpr std::string_view kTarget = "toolkit::shell";


// A path must start with one of these schemes and have something after it: "mailto:" alone is
// refused, while "mailto:a" passes.
bool admitted_by_default(const std::string& path) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

Status ShellCommandService::initialize(const ApplicationHandle& app) {
  const auto& services = app.config().services;
  auto it = services.find("shell");
  // Anything but an explicit true keeps the open command shut.
  open_allowed_ = it != services.end() && it->second.is_object() && it->second.value("open", nlohmann::json(false)) == true;
  return {};
}

std::vector<std::string> ShellCommandService::page_scripts() const { return {std::string(service_scripts::SHELL_CLICK)}; }

bool ShellCommandService::invoke_command(const std::string& command, const ApplicationHandle& app,
                                         const InvokeRequest& request, const InvokeResponder& responder) {
  // Returning false means this service does not take the command. Every later path returns true
  // after either rejecting or resolving.
  if (command != "open") return false;
  auto path = service_support::required_string_arg(request, "path", "open", responder);
  // required_string_arg has already rejected the request, so the only thing left is to report it
  // as handled.
  if (!path) return true;
  if (!open_allowed_ || !admitted_by_default(*path)) {
    log::warn(kTarget, "open refused by the shell's open setting: {}", log::untrusted(*path));
    responder.reject("Not allowed to open path " + *path);
    return true;
  }
  // Through the opener, and so through its gate, like every hand-off.
  auto* opener = app.plugin<SystemOpener>();
  // A missing opener plugin becomes an error status, so it is reported through the same rejection
  // as a failed open.
  Status opened = opener != nullptr ? opener->open_url(*path) : Status(make_error("no system opener"));
  if (!opened) {
    responder.reject("Failed to open " + *path + ": " + opened.error().message);
    return true;
  }
  responder.resolve(nullptr);
  return true;
}

}  // namespace tk
