#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/updater_state.hpp"

namespace lumivane::updater {

// What the title bar shows of the update manager.
enum class Stage { Idle, Ready, Approved };

// Locks the staged slot itself: the caller must not hold it.
Stage current_stage(UpdaterState& state);
// "idle", "ready" or "approved".
std::string_view serialize_stage(Stage stage);
// Writes the stage's text into out as a JSON string value.
void serialize_stage(Stage stage, nlohmann::json& out);

}  // namespace lumivane::updater
