#pragma once

#include "toolkit/app.hpp"

namespace lumivane::lib {

// Dispatches the pages' application commands.
void invoke_handler(const tk::InvokeRequest& request, tk::InvokeResponder responder);

}  // namespace lumivane::lib
