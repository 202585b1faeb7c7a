/*
 * Decides whether a hand-off may go ahead. It passes when a press was recorded since the last
 * hand-off, when there was no previous hand-off, or when at least kHandOffPause has gone by since
 * it. HandOffGate keeps the press flag and the previous time under one mutex. pass() checks,
 * clears the flag and records the time in a single locked step.
 */
#include "toolkit/hand_off_gate.hpp"

namespace tk {

bool hand_off_passes(bool pressed, std::optional<std::chrono::steady_clock::duration> since_previous) {
  return pressed || !since_previous || *since_previous >= kHandOffPause;
}

HandOffGate::HandOffGate(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point HandOffGate::now() const {
  // An empty clock falls back to the steady clock.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void HandOffGate::pressed() {
  std::lock_guard lock(mutex_);
  pressed_ = true;
}

bool HandOffGate::passes_at(std::chrono::steady_clock::time_point t) const {
  return hand_off_passes(pressed_, previous_ ? std::optional(t - *previous_) : std::nullopt);
}

bool HandOffGate::would_pass() const {
  const auto t = now();
  std::lock_guard lock(mutex_);
  return passes_at(t);
}

bool HandOffGate::pressed_since_hand_off() const {
  std::lock_guard lock(mutex_);
  return pressed_;
}

bool HandOffGate::pass() {
  // The time is read before locking, so the clock is never called while the mutex is held.
  const auto t = now();
  std::lock_guard lock(mutex_);
  if (!passes_at(t)) return false;
  pressed_ = false;
  previous_ = t;
  return true;
}

}  // namespace tk
