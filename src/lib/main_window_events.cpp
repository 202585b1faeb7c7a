#include "lib/main_window_events.hpp"

namespace lumivane::lib {

void on_main_window_event(const MainWindowEventContext&, const tk::WindowEvent&, bool&) {
  // Relayout, close hand-off and the return notice come with the main-window events.
}

void register_main_window_events(const tk::AppWindow& window, const tk::ApplicationHandle& app,
                                 std::shared_ptr<std::atomic<bool>> went_out) {
  MainWindowEventContext ctx{window, app, std::move(went_out)};
  window.on_event([ctx](const tk::WindowEvent& e, bool& keep_open) { on_main_window_event(ctx, e, keep_open); });
}

}  // namespace lumivane::lib
