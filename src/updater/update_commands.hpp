#pragma once

#include "toolkit/app.hpp"

namespace lumivane::updater {

// The eight update_ commands; the dispatcher routes every name that begins
// with "update_" here. Returns false for a name that is none of the eight.
bool handle_update_command(const tk::CommandInvocation& invocation);

}  // namespace lumivane::updater
