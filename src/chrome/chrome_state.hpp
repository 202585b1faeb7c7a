#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace lumivane::chrome {

// Logical height of the title bar without an update announcement.
inline constexpr double HEIGHT = 32.0;

// The title-bar state, registered empty before any window exists.
struct Chrome {
  std::mutex title_mutex;
  std::optional<std::string> page_title;
  std::mutex height_mutex;
  double bar_height = 0.0;
  std::mutex pushed_mutex;
  std::optional<std::string> last_pushed;
  std::atomic<bool> page_loading{false};

  Chrome() = default;
  // Managed state is moved in once, before anything shares it.
  Chrome(Chrome&& o) noexcept : page_title(std::move(o.page_title)), bar_height(o.bar_height), last_pushed(std::move(o.last_pushed)), page_loading(o.page_loading.load()) {}
};

}  // namespace lumivane::chrome
