#pragma once

// The content web view's native navigation policy: what the navigation script
// did not already send to the system browser ends here.

#include <atomic>
#include <memory>
#include <string>

#include "toolkit/app.hpp"

namespace lumivane::navigation {

inline constexpr std::string_view LOG_TARGET = "lumivane_desktop_lib";

// What the navigation and new-window handlers capture, one per handler.
struct NavigationContext {
  tk::ApplicationHandle sign_in_app;  // given to the native sign-in
  tk::ApplicationHandle opener_app;   // where the system-browser opener is found
  // Set once a URL went to the system handler; the main window's focus
  // handler swaps it back and tells the page.
  std::shared_ptr<std::atomic<bool>> went_out;
  bool allow_loopback = false;
};

// A top-level navigation of the content web view: true lets it proceed.
bool handle_navigation(const NavigationContext& ctx, const std::string& url);
// A request for a new window: always refused (false); the URL may go outside,
// but only when the request comes from the user's gesture.
bool handle_new_window(const NavigationContext& ctx, const tk::NewWindowRequest& request);
// A top-level load that failed before any response: true keeps the current
// page (the URL was refused, and perhaps sent outside), false lets the
// engine show its error page.
bool handle_load_failed(const NavigationContext& ctx, const std::string& url);
// Every download goes where the engine puts it.
bool handle_download(const tk::DownloadEvent& event);

}  // namespace lumivane::navigation
