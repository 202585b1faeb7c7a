/*
 * Decides, per hardware key code, whether a key event is a new user press. press records the press
 * with a wraparound-aware time comparison, release marks one key up, and focus_left marks every
 * key up.
 */
#include "key_presses.hpp"

namespace tk::gtk {
namespace {

// X times are milliseconds that wrap around after 49 days.
bool later(std::uint32_t time, std::uint32_t than) { return static_cast<std::int32_t>(time - than) > 0; }

}  // namespace

bool counts_as_press(const KeyState& before, std::uint32_t time) {
  return !before.down && (!before.last_press || later(time, *before.last_press));
}

bool KeyPresses::press(std::uint16_t key, std::uint32_t time) {
  KeyState& state = keys_[key];
  const bool counts = counts_as_press(state, time);
  if (counts) state.down = true;
  // Repeats still advance the time, so an older press handed back after release is refused.
  // Pressed at 100, repeated at 130, released: a redelivered 130 is not later and does not count.
  if (!state.last_press || later(time, *state.last_press)) state.last_press = time;
  return counts;
}

void KeyPresses::release(std::uint16_t key) {
  if (auto it = keys_.find(key); it != keys_.end()) it->second.down = false;
}

void KeyPresses::focus_left() {
  for (auto& [key, state] : keys_) state.down = false;
}

}  // namespace tk::gtk
