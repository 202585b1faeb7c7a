#pragma once

#include <string_view>

namespace lumivane::updater {

// The local page path of the update-details window and its HTML, built into
// the program; the local scheme handler serves it for that path.
inline constexpr std::string_view DETAILS_PAGE_PATH = "/mise-a-jour";
extern const std::string_view UPDATE_DETAILS_HTML;

}  // namespace lumivane::updater
