#include "updater/stage.hpp"

namespace lumivane::updater {

Stage current_stage(UpdaterState&) {
  // Nothing is ever staged until the update manager exists.
  return Stage::Idle;
}

std::string_view serialize_stage(Stage stage) {
  switch (stage) {
    case Stage::Ready: return "ready";
    case Stage::Approved: return "approved";
    case Stage::Idle: break;
  }
  return "idle";
}

}  // namespace lumivane::updater
