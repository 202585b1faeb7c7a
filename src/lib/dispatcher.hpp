#pragma once

#include "toolkit/app.hpp"

namespace lumivane::lib {

// Dispatches the pages' sixteen application commands, by exact name; false
// for any other name. The chrome_ commands act on window "main" and its
// content web view whoever calls them, and answer null.
bool invoke_handler(const tk::CommandInvocation& invocation);

}  // namespace lumivane::lib
