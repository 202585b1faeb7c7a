#pragma once

#include "toolkit/app.hpp"

namespace lumivane::platform {

inline constexpr const char* TARGET = "lumivane_desktop_lib::platform";

// Swipe gestures go back and forward in the content's history.
void enable_swipe_navigation(const tk::WebViewHandle& web_view);

}  // namespace lumivane::platform
