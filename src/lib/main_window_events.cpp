#include "lib/main_window_events.hpp"

#include <fmt/format.h>

#include "chrome/watcher.hpp"
#include "updater/install_on_close.hpp"

namespace lumivane::lib {

std::string page_event_script(std::string_view event_name) {
  return fmt::format("window.dispatchEvent(new CustomEvent('{}'));", event_name);
}

void on_main_window_event(const MainWindowEventContext& ctx, const tk::WindowEvent& event, bool& keep_open) {
  switch (event.kind) {
    case tk::WindowEventKind::Resized:
    case tk::WindowEventKind::ScaleFactorChanged:
      // The window is asked for its size and scale; the event's values are not used.
      chrome::layout_web_views(ctx.window);
      break;
    case tk::WindowEventKind::CloseRequested:
      if (updater::intercept_close(ctx.app)) keep_open = true;
      break;
    case tk::WindowEventKind::Focused: {
      if (!event.focused) break;
      // One swap: any number of hand-offs gives one notice, and a hand-off
      // after the swap is noticed at the next focus gain.
      if (!ctx.went_out->exchange(false)) break;
      if (auto content = ctx.app.find_web_view("main")) {
        (void)content->eval(page_event_script(EXTERNAL_RETURNED_EVENT));
      }
      break;
    }
    default: break;
  }
}

void register_main_window_events(const tk::AppWindow& window, const tk::ApplicationHandle& app,
                                 std::shared_ptr<std::atomic<bool>> went_out) {
  MainWindowEventContext ctx{window, app, std::move(went_out)};
  window.on_event([ctx](const tk::WindowEvent& e, bool& keep_open) { on_main_window_event(ctx, e, keep_open); });
}

}  // namespace lumivane::lib
