#pragma once

#include <atomic>
#include <mutex>

namespace lumivane::updater {

// The update manager's state: the staged-update slot behind a mutex, its four
// flags outside it. The slot's content comes with the update manager.
struct UpdaterState {
  std::mutex staged_mutex;
  std::atomic<bool> postponed{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> ready{false};
  std::atomic<bool> install_now{false};

  UpdaterState() = default;
  UpdaterState(UpdaterState&&) noexcept {}
};

}  // namespace lumivane::updater
