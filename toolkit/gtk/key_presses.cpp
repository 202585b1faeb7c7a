#include "key_presses.hpp"

namespace tk::gtk {

bool counts_as_press(const KeyState& before, std::uint32_t time) {
  return !before.down && before.last_press != time;
}

bool KeyPresses::press(std::uint16_t key, std::uint32_t time) {
  KeyState& state = keys_[key];
  const bool counts = counts_as_press(state, time);
  if (counts) state.down = true;
  state.last_press = time;
  return counts;
}

void KeyPresses::release(std::uint16_t key) {
  if (auto it = keys_.find(key); it != keys_.end()) it->second.down = false;
}

void KeyPresses::focus_left() {
  for (auto& [key, state] : keys_) state.down = false;
}

}  // namespace tk::gtk
