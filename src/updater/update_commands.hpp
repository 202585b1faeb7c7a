#pragma once

#include <span>
#include <string_view>

#include "toolkit/app.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::updater {

// The eight update_ commands; the dispatcher routes every name that begins
// with "update_" here. Returns false for a name that is none of the eight.
bool handle_update_command(const tk::CommandInvocation& invocation);

// Exact comparison with each entry (no case folding, no trimming); a refusal
// is logged with the caller's label.
bool caller_allowed(std::string_view label, std::span<const std::string_view> allowed);
// Approves the staged update, if there is one.
void approve_staged(UpdaterState& state);

}  // namespace lumivane::updater
