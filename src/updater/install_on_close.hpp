#pragma once

#include "toolkit/app.hpp"

namespace lumivane::updater {

// Main thread, on a close request of window "main": true when an approved
// update is staged and its installation has started (the close is then held).
bool intercept_close(const tk::ApplicationHandle& app);

}  // namespace lumivane::updater
