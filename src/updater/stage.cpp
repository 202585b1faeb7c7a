#include "updater/stage.hpp"

namespace lumivane::updater {

Stage current_stage(UpdaterState& state) {
  std::lock_guard lock(state.staged_mutex);
  if (!state.staged) return Stage::Idle;
  if (state.staged->approved) return Stage::Approved;
  // Read under the lock, so that a stage is never computed from a slot that
  // is being emptied.
  return state.ready.load() ? Stage::Ready : Stage::Idle;
}

std::string_view serialize_stage(Stage stage) {
  switch (stage) {
    case Stage::Ready: return "ready";
    case Stage::Approved: return "approved";
    case Stage::Idle: break;
  }
  return "idle";
}

void serialize_stage(Stage stage, nlohmann::json& out) { out = std::string(serialize_stage(stage)); }

}  // namespace lumivane::updater
