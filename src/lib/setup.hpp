#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "reachability/probe.hpp"
#include "toolkit/app.hpp"
#include "updater/update_task.hpp"

namespace lumivane::lib {

// What setup starts that reaches beyond the process. The real program keeps
// these defaults; unit tests swap them so that nothing leaves loopback.
struct SetupSeams {
  std::function<void(const tk::WebViewHandle& content)> start_probe = [](const tk::WebViewHandle& content) {
    reachability::start_reachability_probe(content);
  };
  std::function<void(const tk::ApplicationHandle& app)> start_update_task = [](const tk::ApplicationHandle& app) {
    updater::start_update_task(app);
  };
};

// The start-up hook: composes the main window and starts what runs with it.
tk::Status setup(const tk::ApplicationHandle& app);
tk::Status setup_with(const tk::ApplicationHandle& app, const SetupSeams& seams);

// "window.__LUMIVANE_TARGET__=<origin as a JSON string>;"
std::string target_script(std::string_view origin);

}  // namespace lumivane::lib
