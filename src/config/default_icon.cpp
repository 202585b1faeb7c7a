#include <cstdint>

#include "config/app_config.hpp"

namespace lumivane::config {

// Drawn at build time by tools/make_icons, the same picture as config/icons/32x32.png.
extern const std::uint8_t DEFAULT_ICON_RGBA[4096];

tk::Icon default_window_icon() { return tk::Icon{DEFAULT_ICON_RGBA, sizeof DEFAULT_ICON_RGBA, 32, 32}; }

}  // namespace lumivane::config
