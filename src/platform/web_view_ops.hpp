#pragma once

// The content web view's history and swipe setting, done on the engine's own
// web view so that they work whatever the remote page's script does.

#include <cstdint>
#include <string_view>

#include "toolkit/app.hpp"

namespace lumivane::platform {

inline constexpr const char* TARGET = "lumivane_desktop_lib::platform";

enum class NavAction : std::uint8_t { Back = 0, Forward = 1, Reload = 2 };

// "Back", "Forward" or "Reload", as the log messages name the action.
std::string_view nav_action_name(NavAction action);

// On web view "main", then gives it the keyboard focus; logs its own failures.
void native_navigate(const tk::ApplicationHandle& app, NavAction action);
void apply_native_navigation(NavAction action, tk::NativeWebView& native);
// Pushes the title-bar state with the two history flags (false, false when unreadable).
void read_history_flags(const tk::ApplicationHandle& app, const tk::AppWindow& window, tk::NativeWebView& native);
// Swipe gestures go back and forward in the content's history.
void enable_swipe_navigation(const tk::WebViewHandle& web_view);

}  // namespace lumivane::platform
