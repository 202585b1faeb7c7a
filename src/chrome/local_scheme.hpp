#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "toolkit/types.hpp"

namespace lumivane::chrome {

inline constexpr std::string_view SCHEME = "lumivane-chrome";
inline constexpr std::string_view DETAILS_PATH = "/mise-a-jour";

// The URL of a local page: "lumivane-chrome://localhost/" and the path
// without its leading slashes. The engine serves custom schemes directly,
// so the pages' origin is the scheme itself.
std::string chrome_page_url(std::string_view path);

// The navigation hook of a web view that shows one local page and nothing
// else: it admits exactly chrome_page_url(path); every other navigation is
// refused and logged. The label such a view bears is worth what it shows.
std::function<bool(const std::string& url)> local_page_only(std::string_view path);

// The path of a request URI: before any query or fragment, "/" when empty.
std::string_view request_path(std::string_view uri);

// Serves the local pages: the update-details page at exactly "/mise-a-jour",
// the title-bar page for every other path, whatever the method.
void serve_chrome_page(const tk::SchemeRequest& request, tk::SchemeResponder respond);

}  // namespace lumivane::chrome
