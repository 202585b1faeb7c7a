/*
 * Decides where a restored window goes: monitors with a zero dimension are ignored, a saved
 * placement lying wholly on any remaining monitor is kept, and otherwise the size is capped to the
 * primary (or first) monitor and each coordinate clamped into it. With no usable monitor only an
 * implausible position is dropped.
 */
#include "window_placement.hpp"

#include <algorithm>
#include <cstdint>

namespace tk::window_placement {
namespace {

// 64-bit sums cannot overflow: a 1920x1000 window at 100,100 on a 1920x1080 monitor at the origin
// fails, since 2020 > 1920.
bool contains(const Monitor& m, PhysicalPosition p, PhysicalSize s) {
  const std::int64_t left = m.position.x, top = m.position.y;
  const std::int64_t right = left + m.size.width, bottom = top + m.size.height;
  return p.x >= left && p.y >= top && p.x + static_cast<std::int64_t>(s.width) <= right &&
         p.y + static_cast<std::int64_t>(s.height) <= bottom;
}

// X11 and Wayland coordinates are 16-bit in practice.
bool plausible(PhysicalPosition p, const std::optional<PhysicalSize>& size) {
  constexpr std::int32_t kLimit = 32767;
  if (p.x < -kLimit || p.x > kLimit || p.y < -kLimit || p.y > kLimit) return false;
  // A missing size counts as 1x1; x = -500 with width 400 ends at -100, so the position is
  // dropped.
  const std::int64_t w = size ? size->width : 1;
  const std::int64_t h = size ? size->height : 1;
  return p.x + w > 0 && p.y + h > 0;
}

std::int32_t clamp_into(std::int32_t value, std::int32_t start, std::uint32_t room, std::uint32_t length) {
  // Start 0, room 1920, length 800 clamps 1500 to 1120; a length beyond the room pins the value to
  // start.
  const std::int64_t last = static_cast<std::int64_t>(start) + room - length;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, start, std::max<std::int64_t>(start, last)));
}

}  // namespace

Placement reachable(Placement saved, std::optional<PhysicalSize> current, const std::vector<Monitor>& monitors) {
  std::vector<Monitor> usable;
  for (const auto& m : monitors) {
    if (m.size.width > 0 && m.size.height > 0) usable.push_back(m);
  }
  if (usable.empty()) {
    if (saved.position && !plausible(*saved.position, saved.size)) saved.position.reset();
    return saved;
  }
  const std::optional<PhysicalSize> size = saved.size ? saved.size : current;
  if (size && saved.position &&
      std::any_of(usable.begin(), usable.end(), [&](const Monitor& m) { return contains(m, *saved.position, *size); })) {
    return saved;
  }
  auto primary = std::find_if(usable.begin(), usable.end(), [](const Monitor& m) { return m.primary; });
  const Monitor& target = primary != usable.end() ? *primary : usable.front();

  Placement out = saved;
  // A size known only from `current` is written out only when too large; a saved size is always
  // kept, capped.
  if (size && (size->width > target.size.width || size->height > target.size.height || saved.size)) {
    out.size = PhysicalSize{std::min(size->width, target.size.width), std::min(size->height, target.size.height)};
  }
  if (saved.position) {
    const PhysicalSize fitted = out.size ? *out.size : (size ? *size : PhysicalSize{1, 1});
    const PhysicalSize bounded{std::min(fitted.width, target.size.width), std::min(fitted.height, target.size.height)};
    out.position = PhysicalPosition{clamp_into(saved.position->x, target.position.x, target.size.width, bounded.width),
                                    clamp_into(saved.position->y, target.position.y, target.size.height, bounded.height)};
  }
  return out;
}

}  // namespace tk::window_placement
