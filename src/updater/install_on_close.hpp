#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "toolkit/app.hpp"
#include "toolkit/updater.hpp"

namespace lumivane::updater {

inline constexpr std::chrono::seconds WATCHDOG_DELAY{20};

// Hands the package to the installer; the toolkit's install_update by default.
using Installer = std::function<tk::Status(const tk::ApplicationHandle&, const tk::UpdateRecord&,
                                           const std::vector<std::uint8_t>&)>;
using ThreadSleeper = std::function<void(std::chrono::seconds)>;

struct InstallHooks {
  Installer install;      // default: tk::install_update
  ThreadSleeper sleep;    // default: std::this_thread::sleep_for
};

// Main thread, on a close request of window "main": true when an approved
// update is staged and its installation has started (the close is then held).
// Uses the InstallHooks registered as managed state, if any.
bool intercept_close(const tk::ApplicationHandle& app);
bool intercept_close(const tk::ApplicationHandle& app, const InstallHooks& hooks);

// The two threads that intercept_close starts, as their bodies.
void install_watchdog(const tk::ApplicationHandle& app, const ThreadSleeper& sleep);
void install_staged_update(const tk::ApplicationHandle& app, const tk::UpdateRecord& update,
                           const std::vector<std::uint8_t>& bytes, const Installer& install);

}  // namespace lumivane::updater
