#include "navigation/handlers.hpp"

namespace lumivane::navigation {

bool handle_navigation(const NavigationContext&, const std::string&) {
  return true;
}

bool handle_new_window(const NavigationContext&, const std::string&) {
  // No second window, ever.
  return false;
}

bool handle_download(const tk::DownloadEvent&) { return true; }

}  // namespace lumivane::navigation
