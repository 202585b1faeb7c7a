#pragma once

// Which of a window's key events are presses of the user: a key held down
// is one press, however often the X server repeats it, and the engine's
// second delivery of a press that the page left alone is no press either.

#include <cstdint>
#include <map>
#include <optional>

namespace tk::gtk {

// One key of the keyboard as the window last saw it.
struct KeyState {
  bool down = false;
  // The X time of its latest press event, repeats included.
  std::optional<std::uint32_t> last_press;
};

// The rule. A press event counts when its key was up, unless it is not
// later than the key's latest press: the engine hands the presses it did not
// use back to the window, each with its own time, in order, and possibly
// after later presses and the release.
bool counts_as_press(const KeyState& before, std::uint32_t time);

// The keys of one window, by hardware code.
class KeyPresses {
 public:
  // Whether this press event is a press of the user.
  bool press(std::uint16_t key, std::uint32_t time);
  void release(std::uint16_t key);
  // The focus left the window: the releases of the keys held down now go to
  // another window, so none of them is taken as still down.
  void focus_left();

 private:
  // At most one entry per hardware code the keyboard has.
  std::map<std::uint16_t, KeyState> keys_;
};

}  // namespace tk::gtk
