#pragma once

#include <atomic>
#include <memory>

#include "toolkit/app.hpp"

namespace lumivane::lib {

struct MainWindowEventContext {
  tk::AppWindow window;
  tk::ApplicationHandle app;
  std::shared_ptr<std::atomic<bool>> went_out;
};

void on_main_window_event(const MainWindowEventContext& ctx, const tk::WindowEvent& event, bool& keep_open);
void register_main_window_events(const tk::AppWindow& window, const tk::ApplicationHandle& app,
                                 std::shared_ptr<std::atomic<bool>> went_out);

}  // namespace lumivane::lib
