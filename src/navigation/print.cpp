#include "navigation/print.hpp"

#include "navigation/handlers.hpp"
#include "toolkit/log.hpp"

namespace lumivane::navigation {

bool handle_print(const tk::PrintRequest& request) {
  // A print dialog is a second window over the application: only the user
  // may bring it up, never a frame or a page's timer.
  if (request.user_action) return true;
  tk::log::warn(LOG_TARGET, "impression bloquée: {}", tk::log::untrusted(request.url));
  return false;
}

}  // namespace lumivane::navigation
