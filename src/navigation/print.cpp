#include "navigation/print.hpp"

#include "navigation/handlers.hpp"
#include "toolkit/log.hpp"

namespace lumivane::navigation {

namespace {
// The page's URL is the page's text: cleaned and cut as in the navigation lines.
constexpr std::size_t kLoggedUrlMax = 500;
}  // namespace

bool handle_print(const tk::PrintRequest& request) {
  // A print dialog is a second window over the application: only the user
  // may bring it up, never a frame or a page's timer.
  if (request.user_action) return true;
  tk::log::warn(LOG_TARGET, "impression bloquée: {}", tk::log::untrusted(request.url, kLoggedUrlMax));
  return false;
}

}  // namespace lumivane::navigation
