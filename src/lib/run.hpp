#pragma once

#include "toolkit/app.hpp"

namespace lumivane::lib {

// Registers the services, the title-bar state, the local scheme, the command
// dispatcher and the setup hook, in this order.
void compose(tk::AppBuilder& builder);

// The context, built on its own 8 MiB thread and joined.
tk::ApplicationContext build_context_on_thread();

// The library's entry: never returns.
[[noreturn]] void run();

}  // namespace lumivane::lib
