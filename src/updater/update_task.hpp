#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "toolkit/app.hpp"
#include "toolkit/updater.hpp"

namespace lumivane::updater {

// The update thread's stack, fixed so that what it can take does not depend
// on the user's stack limit; manifests are read within it.
inline constexpr std::size_t UPDATE_THREAD_STACK = std::size_t{8} << 20;
inline constexpr std::chrono::seconds FIRST_WAIT{8};
inline constexpr std::chrono::seconds PERIOD{14400};
inline constexpr const char* ALWAYS_VARIABLE = "LUMIVANE_UPDATE_ALWAYS";
inline constexpr const char* ENDPOINT_VARIABLE = "LUMIVANE_UPDATE_ENDPOINT";

// Waits for the duration; false once there is nothing left to wait for (the
// event loop is gone), which ends the loop.
using UpdateSleeper = std::function<bool(std::chrono::seconds)>;

// Test mode: every announced version counts as an update.
bool accept_any_version(const tk::Version& running, const tk::Release& announced);

// One check: test mode and endpoint override from the environment, check,
// download, and the download staged when the slot is still empty.
void run_update_cycle(const tk::ApplicationHandle& app);
// Removes the package folders that earlier runs' installs left, then the
// first wait, then a cycle and the period wait, over and over.
void run_update_loop(const tk::ApplicationHandle& app, const UpdateSleeper& sleep);
// Starts the loop on a detached thread of UPDATE_THREAD_STACK with the real
// clock.
void start_update_task(const tk::ApplicationHandle& app);

}  // namespace lumivane::updater
