#pragma once

// Internal: where a restored window may go, so that it is always reachable.

#include <optional>
#include <vector>

#include "toolkit/types.hpp"

namespace tk::window_placement {

struct Placement {
  std::optional<PhysicalSize> size;
  std::optional<PhysicalPosition> position;
  bool operator==(const Placement&) const = default;
};

// A saved placement is kept where the window lies wholly on one connected
// monitor's work area. Otherwise the window goes onto the primary monitor
// (the first when none is marked): shrunk to fit its work area, and moved
// the least distance that brings it inside. `current` is the window's own
// size, used when no size was saved. With no monitor known, a position far
// beyond any screen coordinates or wholly above or left of the origin is
// dropped and the rest kept.
Placement reachable(Placement saved, std::optional<PhysicalSize> current, const std::vector<Monitor>& monitors);

}  // namespace tk::window_placement
