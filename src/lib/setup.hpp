#pragma once

#include <string>
#include <string_view>

#include "toolkit/app.hpp"

namespace lumivane::lib {

// The start-up hook: composes the main window and starts what runs with it.
tk::Status setup(const tk::ApplicationHandle& app);

// "window.__LUMIVANE_TARGET__=<origin as a JSON string>;"
std::string target_script(std::string_view origin);

}  // namespace lumivane::lib
