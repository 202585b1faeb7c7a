#pragma once

// The content web view's print requests: a receipt that the user asks for
// is printed; a frame, a timer or a page on its own opens no print dialog.

#include "toolkit/types.hpp"

namespace lumivane::navigation {

// True lets the print dialog show: only for the top page's own print, from
// the user's click or key. Any other request is refused and logged.
bool handle_print(const tk::PrintRequest& request);

}  // namespace lumivane::navigation
