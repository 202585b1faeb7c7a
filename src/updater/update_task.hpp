#pragma once

#include "toolkit/app.hpp"

namespace lumivane::updater {

// Starts the background update check; runs detached.
void start_update_task(const tk::ApplicationHandle& app);

}  // namespace lumivane::updater
