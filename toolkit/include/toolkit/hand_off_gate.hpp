#pragma once

// What keeps a page from opening the desktop's handlers in a loop: one
// address per press of a key or a mouse button in the application's window,
// and without one at most one address every kHandOffPause.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace tk {

inline constexpr std::chrono::milliseconds kHandOffPause{3000};

// The rule. `pressed`: a key or a button was pressed since the previous
// hand-off; `since_previous`: how long ago that hand-off was, nothing when
// there was none.
bool hand_off_passes(bool pressed, std::optional<std::chrono::steady_clock::duration> since_previous);

class HandOffGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The steady clock unless a test gives its own.
  explicit HandOffGate(Clock clock = {});

  // A key or a mouse button was pressed in the window.
  void pressed();
  // Whether a hand-off would pass now; nothing changes.
  bool would_pass() const;
  // Whether a key or a button was pressed since the last hand-off that passed.
  bool pressed_since_hand_off() const;
  // Whether this hand-off passes; one that passes is the previous one from
  // now on.
  bool pass();

 private:
  std::chrono::steady_clock::time_point now() const;
  // The rule at `t`; the mutex is held.
  bool passes_at(std::chrono::steady_clock::time_point t) const;

  Clock clock_;
  mutable std::mutex mutex_;
  bool pressed_ = false;
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

}  // namespace tk
