#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "toolkit/updater.hpp"

namespace lumivane::updater {

// A downloaded, verified update waiting to be installed.
struct StagedUpdate {
  tk::UpdateRecord update;
  std::vector<std::uint8_t> bytes;
  bool approved = false;
};

// The update manager's state: the staged-update slot behind a mutex, its four
// flags outside it. The mutex is held only for short reads and writes of the
// slot, never across input or output, a log call or a window operation.
struct UpdaterState {
  std::mutex staged_mutex;
  std::optional<StagedUpdate> staged;  // guarded by staged_mutex
  std::atomic<bool> postponed{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> install_now{false};

  UpdaterState() = default;
  // Managed state is moved in once, empty, before anything shares it.
  UpdaterState(UpdaterState&&) noexcept {}
};

}  // namespace lumivane::updater
