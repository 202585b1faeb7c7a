#pragma once

#include <string>
#include <string_view>

namespace lumivane::navigation {

// The script injected into every page of the content web view.
extern const std::string_view NAV_SCRIPT;

inline constexpr std::string_view PLATFORM_PLACEHOLDER = "__LUMIVANE_PLATFORM__";

// Every occurrence of the platform placeholder replaced by the platform name.
std::string with_platform(std::string_view script, std::string_view platform);

}  // namespace lumivane::navigation
