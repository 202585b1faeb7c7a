#include "updater/update_task.hpp"

namespace lumivane::updater {

void start_update_task(const tk::ApplicationHandle&) {
  // The update manager fills this in.
}

}  // namespace lumivane::updater
