/*
 * Runs a detached loop that, every WATCH_PERIOD, compares the bar height wanted by the updater
 * stage with the one last acted on, posts a relayout of window "main" when they differ, and posts
 * a history poll on every tick. The layout itself reads the stage again on the main thread instead
 * of using current_height. The loop ends once posting to the main thread fails.
 */
#include "chrome/watcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "chrome/chrome_state.hpp"
#include "chrome/title_bar.hpp"
#include "toolkit/thread.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::chrome {

// Ready gives 32 + 56 = 88; every other stage gives 32.
double bar_height_for(updater::Stage stage) { return stage == updater::Stage::Ready ? HEIGHT + BANNER : HEIGHT; }

double bar_height(const tk::ApplicationHandle& app) {
  auto* state = app.state<updater::UpdaterState>();
  return bar_height_for(state != nullptr ? updater::current_stage(*state) : updater::Stage::Idle);
}

WebViewLayout compute_layout(tk::PhysicalSize inner, double scale_factor, double bar) {
  const double w = inner.width / scale_factor;
  const double h = inner.height / scale_factor;
  // Example: 2560 by 1600 physical pixels at scale 2 with bar 32 give the bar {0, 0, 1280, 32} and
  // the content {0, 32, 1280, 768}.
  return {{0, 0, w, bar}, {0, bar, w, std::max(h - bar, 0.0)}};
}

void layout_web_views(const tk::AppWindow& window) {
  auto inner = window.inner_size();
  if (!inner) return;
  auto scale = window.scale_factor();
  // The negated test also turns away a NaN scale.
  if (!scale || !(*scale > 0)) return;
  // The stage decides now, whatever the watcher last acted on.
  const double bar = bar_height(window.app());
  const WebViewLayout layout = compute_layout(*inner, *scale, bar);
  for (const auto& view : window.web_views()) {
    if (view.label() == "chrome") (void)view.set_bounds(layout.chrome);
    if (view.label() == "main") (void)view.set_bounds(layout.content);
  }
}

bool watcher_tick(const tk::ApplicationHandle& app) {
  const double target = bar_height(app);
  Chrome& chrome = chrome_of(app);
  bool changed = false;
  {
    std::lock_guard lock(chrome.height_mutex);
    // current_height starts at 0, so the first tick always counts as a change; the new height is
    // recorded even when window "main" does not exist yet.
    if (std::fabs(chrome.current_height - target) > std::numeric_limits<double>::epsilon()) {
      chrome.current_height = target;
      changed = true;
    }
  }
  if (changed) {
    if (auto window = app.find_window("main")) {
      if (!app.post_to_main_thread([window = *window] { layout_web_views(window); })) return false;
    }
  }
  return app.post_to_main_thread([app] { poll_history_state(app); }).ok();
}

void watch_bar_height(const tk::ApplicationHandle& app, const Sleeper& sleep) {
  for (;;) {
    // The sleep comes first, so the first tick runs one period after the thread starts.
    sleep(WATCH_PERIOD);
    if (!watcher_tick(app)) return;
  }
}

void start_bar_height_watcher(const tk::ApplicationHandle& app) {
  auto status = tk::spawn_detached("", [app] {
    watch_bar_height(app, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  });
  if (!status) tk::fatal("failed to spawn thread: " + status.error().message);
}

}  // namespace lumivane::chrome
