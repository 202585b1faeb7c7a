/*
 * Replaces every occurrence of the platform placeholder in a script with a platform name. It
 * copies the text between matches once, scanning left to right.
 */
#include "navigation/nav_script.hpp"

namespace lumivane::navigation {

std::string with_platform(std::string_view script, std::string_view platform) {
  std::string out;
  out.reserve(script.size());
  for (;;) {
    auto at = script.find(PLATFORM_PLACEHOLDER);
    if (at == std::string_view::npos) break;
    out.append(script.substr(0, at));
    out.append(platform);
    // Scanning resumes after the placeholder, and the inserted name is written only to out, so the
    // inserted name is never scanned again.
    script.remove_prefix(at + PLATFORM_PLACEHOLDER.size());
  }
  out.append(script);
  return out;
}

}  // namespace lumivane::navigation
