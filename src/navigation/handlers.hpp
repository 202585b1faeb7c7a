#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "toolkit/app.hpp"

namespace lumivane::navigation {

// What the content web view's navigation and new-window handlers hold.
struct NavigationContext {
  tk::ApplicationHandle app;
  tk::ApplicationHandle app_for_sign_in;
  std::shared_ptr<std::atomic<bool>> went_out;
  bool allow_loopback = false;
};

bool handle_navigation(const NavigationContext& ctx, const std::string& url);
bool handle_new_window(const NavigationContext& ctx, const std::string& url);
bool handle_download(const tk::DownloadEvent& event);

}  // namespace lumivane::navigation
