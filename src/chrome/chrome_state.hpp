#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updater/stage.hpp"

namespace lumivane::chrome {

// Logical height of the title bar without an update announcement (the page's --bar-h).
inline constexpr double HEIGHT = 32.0;
// Logical height of the page's update banner (the page's --banner-h).
inline constexpr double BANNER = 56.0;
inline constexpr std::string_view DEFAULT_TITLE = "Lumivane";
inline constexpr std::string_view PLATFORM = "other";

// The state last sent to the title-bar page.
struct ChromeSnapshot {
  bool back = false;
  bool forward = false;
  bool loading = false;
  bool maximized = false;
  bool fullscreen = false;
  std::string title;
  std::string_view platform = PLATFORM;
  updater::Stage update = updater::Stage::Idle;

  bool operator==(const ChromeSnapshot&) const = default;
};

// The title-bar state, registered empty before any window exists. Each field
// has its own lock; the one nesting is page_title's lock around the read of
// the update stage.
struct Chrome {
  std::mutex title_mutex;
  std::optional<std::string> page_title;
  std::mutex height_mutex;
  double current_height = 0.0;  // what the watcher last acted on; the layout never reads it
  std::mutex pushed_mutex;
  std::optional<ChromeSnapshot> last_pushed;
  std::atomic<bool> page_loading{false};

  Chrome() = default;
  // Managed state is moved in once, before anything shares it.
  Chrome(Chrome&& o) noexcept
      : page_title(std::move(o.page_title)),
        current_height(o.current_height),
        last_pushed(std::move(o.last_pushed)),
        page_loading(o.page_loading.load()) {}
};

}  // namespace lumivane::chrome
