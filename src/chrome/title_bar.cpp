/*
 * Gathers the title-bar state from the content page, the window and the updater into a
 * ChromeSnapshot and sends it to web view "chrome" as a script call. The load and title handlers
 * update the shared Chrome fields that push_chrome_state reads. last_pushed suppresses repeats of
 * the same snapshot until chrome_ready clears it.
 */
#include "chrome/title_bar.hpp"

#include <nlohmann/json.hpp>

#include "platform/web_view_ops.hpp"
#include "toolkit/log.hpp"
#include "updater/stage.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::chrome {

Chrome& chrome_of(const tk::ApplicationHandle& app) {
  auto* chrome = app.state<Chrome>();
  if (chrome == nullptr) tk::fatal("état de la barre de titre absent");
  return *chrome;
}

std::string chrome_state_json(const ChromeSnapshot& s) {
  nlohmann::ordered_json state;
  state["back"] = s.back;
  state["forward"] = s.forward;
  state["loading"] = s.loading;
  state["maximized"] = s.maximized;
  state["fullscreen"] = s.fullscreen;
  state["title"] = s.title;
  state["platform"] = std::string(s.platform);
  state["update"] = std::string(updater::serialize_stage(s.update));
  // A title that is not valid UTF-8 is mended, never a reason to fail the push.
  return state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string chrome_state_script(const ChromeSnapshot& snapshot) {
  // The guard makes the call do nothing while the page has not yet defined its hook.
  return "window.__lumivaneChrome && window.__lumivaneChrome(" + chrome_state_json(snapshot) + ")";
}

void push_chrome_state(const tk::ApplicationHandle& app, const tk::AppWindow& window, bool back, bool forward) {
  Chrome& chrome = chrome_of(app);
  ChromeSnapshot snapshot;
  snapshot.back = back;
  snapshot.forward = forward;
  snapshot.loading = chrome.page_loading.load();
  // A window query that fails counts as not maximized, and likewise for fullscreen below.
  snapshot.maximized = window.is_maximized().value_or(false);
  snapshot.fullscreen = window.is_fullscreen().value_or(false);
  {
    // Lock order: page_title, then the updater's slot (taken by current_stage).
    std::lock_guard lock(chrome.title_mutex);
    snapshot.title = chrome.page_title.value_or(std::string(DEFAULT_TITLE));
    auto* updater_state = app.state<updater::UpdaterState>();
    snapshot.update = updater_state != nullptr ? updater::current_stage(*updater_state) : updater::Stage::Idle;
  }
  {
    std::lock_guard lock(chrome.pushed_mutex);
    // The snapshot is recorded before the eval, even when the bar view turns out to be absent, so
    // the same state is not sent again until it changes or chrome_ready clears last_pushed.
    if (chrome.last_pushed == snapshot) return;
    chrome.last_pushed = snapshot;
  }
  auto bar = app.find_web_view("chrome");
  if (!bar) return;
  (void)bar->eval(chrome_state_script(snapshot));
}

void poll_history_state(const tk::ApplicationHandle& app) {
  auto content = app.find_web_view("main");
  auto window = app.find_window("main");
  if (!content || !window) return;
  auto status = content->with_native(
      [&](tk::NativeWebView& native) { platform::read_history_flags(app, *window, native); });
  if (!status) tk::log::warn(platform::TARGET, "accès à la WebView native impossible: {}", status.error().message);
}

void chrome_ready(const tk::ApplicationHandle& app) {
  Chrome& chrome = chrome_of(app);
  std::lock_guard lock(chrome.pushed_mutex);
  chrome.last_pushed.reset();
}

void handle_page_load(const tk::ApplicationHandle& app, tk::PageLoadEvent event, const std::string&) {
  // Every event other than Started, a finished load included, clears the flag.
  chrome_of(app).page_loading = event == tk::PageLoadEvent::Started;
}

void handle_title_change(const tk::ApplicationHandle& app, const std::string& title) {
  // The window title changes at once; the stored title only reaches the bar at the next push.
  if (auto window = app.find_window("main")) (void)window->set_title(title);
  Chrome& chrome = chrome_of(app);
  std::lock_guard lock(chrome.title_mutex);
  chrome.page_title = title;
}

}  // namespace lumivane::chrome
