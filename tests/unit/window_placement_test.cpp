/*
 * Checks tk::window_placement::reachable, which takes a saved placement, the window's current size
 * and the connected monitors, and returns a placement that lies on a monitor and fits inside it.
 * One table test lists saved placements with their expected results. Each result is compared
 * through text(), so a mismatch prints readable sizes and positions, and SCOPED_TRACE names the
 * failing row.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window_placement.hpp"

namespace {

using tk::Monitor;
using tk::PhysicalPosition;
using tk::PhysicalSize;
using tk::window_placement::Placement;
using tk::window_placement::reachable;

// The position and size stand for the monitor's usable area: the panel case models a 30-pixel top
// panel as a monitor starting at y 30 with 770 rows.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool primary = false) {
  Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.primary = primary;
  return m;
}

// A missing size or position prints as words, so a nullopt can never compare equal to a value.
std::string text(const Placement& p) {
  std::string out;
  out += p.size ? std::to_string(p.size->width) + "x" + std::to_string(p.size->height) : "no size";
  out += " at ";
  out += p.position ? std::to_string(p.position->x) + "," + std::to_string(p.position->y) : "no position";
  return out;
}

TEST(WindowPlacement, a_restored_window_always_lies_on_a_connected_monitor_and_fits_in_it) {
  const std::vector<Monitor> laptop = {monitor(0, 0, 1280, 800, true)};
  // The primary on the right, a larger monitor on its left.
  const std::vector<Monitor> two = {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1280, 800, true)};
  // A panel of 30 pixels at the top.
  const std::vector<Monitor> panel = {monitor(0, 30, 1280, 770, true)};
  // current is the window's own size, used when the saved placement has no size; it defaults to
  // none.
  struct Case {
    std::string name;
    Placement saved;
    std::vector<Monitor> monitors;
    Placement expected;
    std::optional<PhysicalSize> current = std::nullopt;
  };
  // Worked numbers: in "far beyond every monitor", x is clamped to 1280 - 1000 = 280, while y =
  // 100 already equals 800 - 700. In the position-only case, the current width gives 1280 - 800 =
  // 480. With no primary, the first monitor gives 100 + 1280 - 1000 = 380.
  const std::vector<Case> cases = {
      {"on the screen: kept", {PhysicalSize{1000, 700}, PhysicalPosition{100, 50}}, laptop,
       {PhysicalSize{1000, 700}, PhysicalPosition{100, 50}}},
      {"exactly the work area: kept", {PhysicalSize{1280, 800}, PhysicalPosition{0, 0}}, laptop,
       {PhysicalSize{1280, 800}, PhysicalPosition{0, 0}}},
      {"far beyond every monitor", {PhysicalSize{1000, 700}, PhysicalPosition{30000, 30000}}, laptop,
       {PhysicalSize{1000, 700}, PhysicalPosition{280, 100}}},
      {"just right of the screen", {PhysicalSize{1000, 700}, PhysicalPosition{1300, 100}}, laptop,
       {PhysicalSize{1000, 700}, PhysicalPosition{280, 100}}},
      {"half off the left edge", {PhysicalSize{1000, 700}, PhysicalPosition{-500, 10}}, laptop,
       {PhysicalSize{1000, 700}, PhysicalPosition{0, 10}}},
      {"above the screen", {PhysicalSize{1000, 700}, PhysicalPosition{10, -900}}, laptop,
       {PhysicalSize{1000, 700}, PhysicalPosition{10, 0}}},
      {"larger than the screen", {PhysicalSize{32768, 32768}, PhysicalPosition{0, 0}}, laptop,
       {PhysicalSize{1280, 800}, PhysicalPosition{0, 0}}},
      {"too wide, at the edge", {PhysicalSize{40000, 700}, PhysicalPosition{10, 10}}, laptop,
       {PhysicalSize{1280, 700}, PhysicalPosition{0, 10}}},
      {"the largest sizes and positions", {PhysicalSize{4294967295u, 4294967295u}, PhysicalPosition{2147483647, -2147483647 - 1}}, laptop,
       {PhysicalSize{1280, 800}, PhysicalPosition{0, 0}}},
      {"a size alone, too large", {PhysicalSize{5000, 5000}, std::nullopt}, laptop, {PhysicalSize{1280, 800}, std::nullopt}},
      {"a size alone that fits", {PhysicalSize{800, 600}, std::nullopt}, laptop, {PhysicalSize{800, 600}, std::nullopt}},
      {"a position alone, off screen, with the window's own size", {std::nullopt, PhysicalPosition{5000, 10}}, laptop,
       {std::nullopt, PhysicalPosition{480, 10}}, PhysicalSize{800, 600}},
      {"the window's own size too large", {std::nullopt, PhysicalPosition{0, 0}}, laptop,
       {PhysicalSize{1280, 800}, PhysicalPosition{0, 0}}, PhysicalSize{3000, 3000}},
      {"on the second monitor: kept", {PhysicalSize{1000, 700}, PhysicalPosition{-1500, 100}}, two,
       {PhysicalSize{1000, 700}, PhysicalPosition{-1500, 100}}},
      {"larger than the primary but on the larger monitor: kept", {PhysicalSize{1800, 1000}, PhysicalPosition{-1900, 0}}, two,
       {PhysicalSize{1800, 1000}, PhysicalPosition{-1900, 0}}},
      {"across two monitors: onto the primary", {PhysicalSize{1000, 700}, PhysicalPosition{-300, 100}}, two,
       {PhysicalSize{1000, 700}, PhysicalPosition{0, 100}}},
      {"on a monitor since disconnected", {PhysicalSize{1000, 700}, PhysicalPosition{-1500, 100}}, laptop,
       {PhysicalSize{1000, 700}, PhysicalPosition{0, 100}}},
      {"under the panel", {PhysicalSize{1000, 700}, PhysicalPosition{0, 0}}, panel,
       {PhysicalSize{1000, 700}, PhysicalPosition{0, 30}}},
      {"no primary marked: the first monitor", {PhysicalSize{1000, 700}, PhysicalPosition{9000, 0}},
       {monitor(100, 0, 1280, 800), monitor(1380, 0, 1280, 800)}, {PhysicalSize{1000, 700}, PhysicalPosition{380, 0}}},
      {"no monitor known, plausible: kept", {PhysicalSize{1000, 700}, PhysicalPosition{3000, 2000}}, {},
       {PhysicalSize{1000, 700}, PhysicalPosition{3000, 2000}}},
      {"no monitor known, far off: the position dropped", {PhysicalSize{1000, 700}, PhysicalPosition{-50000, 10}}, {},
       {PhysicalSize{1000, 700}, std::nullopt}},
      {"only empty monitors: as if none were known", {PhysicalSize{1000, 700}, PhysicalPosition{10, 100000}},
       {monitor(0, 0, 0, 0, true)}, {PhysicalSize{1000, 700}, std::nullopt}},
  };
  // Every row runs in one test and EXPECT does not stop the loop, so a single run reports each
  // wrong row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement got = reachable(c.saved, c.current, c.monitors);
    EXPECT_EQ(text(got), text(c.expected));
  }
}

}  // namespace
