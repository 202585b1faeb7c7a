#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "toolkit/app.hpp"

namespace lumivane::lib {

inline constexpr std::string_view EXTERNAL_RETURNED_EVENT = "lumivane-native:external-returned";

// What the main window's event handler holds.
struct MainWindowEventContext {
  tk::AppWindow window;
  tk::ApplicationHandle app;
  std::shared_ptr<std::atomic<bool>> went_out;
};

// "window.dispatchEvent(new CustomEvent('<name>'));"
std::string page_event_script(std::string_view event_name);

// Main thread, every event of window "main": relayout on resize and scale
// change, close requests to the update manager, and the return notice when
// the window regains the focus after a hand-off to the system browser.
void on_main_window_event(const MainWindowEventContext& ctx, const tk::WindowEvent& event, bool& keep_open);
void register_main_window_events(const tk::AppWindow& window, const tk::ApplicationHandle& app,
                                 std::shared_ptr<std::atomic<bool>> went_out);

}  // namespace lumivane::lib
