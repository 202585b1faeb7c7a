#pragma once

#include "toolkit/app.hpp"

namespace lumivane::lib {

// Dispatches the pages' sixteen application commands; false for any other name.
bool invoke_handler(const tk::CommandInvocation& invocation);

}  // namespace lumivane::lib
