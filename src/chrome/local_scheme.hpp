#pragma once

#include <string>
#include <string_view>

#include "toolkit/types.hpp"

namespace lumivane::chrome {

inline constexpr std::string_view SCHEME = "lumivane-chrome";

// The URL of a local page: leading slashes of the path are dropped.
std::string chrome_page_url(std::string_view path);

// Serves the local pages; answers every request with a page.
void serve_chrome_page(const tk::SchemeRequest& request, tk::SchemeResponder respond);

}  // namespace lumivane::chrome
