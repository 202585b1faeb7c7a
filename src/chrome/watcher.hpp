#pragma once

// The watcher: a background thread that keeps the two web views of window
// "main" sized for the update stage and has the title-bar state refreshed,
// every 250 ms, until the event loop is gone.

#include <chrono>
#include <functional>

#include "toolkit/app.hpp"
#include "updater/stage.hpp"

namespace lumivane::chrome {

inline constexpr std::chrono::milliseconds WATCH_PERIOD{250};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// 88 while the stage is "ready" (the banner fits under the bar), else 32.
double bar_height_for(updater::Stage stage);
// The height the current stage wants; "idle" while no updater state exists.
double bar_height(const tk::ApplicationHandle& app);

struct WebViewLayout {
  tk::LogicalRect chrome;
  tk::LogicalRect content;
};
// The bar across the top, the content below it, never of negative height.
WebViewLayout compute_layout(tk::PhysicalSize inner, double scale_factor, double bar);
// Main thread. Places web views "chrome" and "main" in the window for the current stage.
void layout_web_views(const tk::AppWindow& window);

// One tick without its sleep: a relayout when the wanted height changed,
// then a state refresh, both posted to the main thread. False once a post failed.
bool watcher_tick(const tk::ApplicationHandle& app);
// The watcher thread's body; returns when a post fails.
void watch_bar_height(const tk::ApplicationHandle& app, const Sleeper& sleep);
// Starts the watcher on a detached thread; a thread that cannot start stops the program.
void start_bar_height_watcher(const tk::ApplicationHandle& app);

}  // namespace lumivane::chrome
