#pragma once

#include <functional>
#include <memory>

#include "config/context.hpp"
#include "toolkit/app.hpp"

namespace lumivane::lib {

// Registers the services, the title-bar state, the local scheme, the command
// dispatcher and the setup hook, in this order.
void compose(tk::AppBuilder& builder);

// The body of the context-creation thread. The program runs
// config::context_thread_main; a test may wrap it to look from inside.
using ContextThreadBody = std::function<void(tk::EmbeddedAssetTable, std::shared_ptr<config::ContextSlot>)>;

// The context, built on its own 8 MiB thread and joined.
tk::ApplicationContext build_context_on_thread(const ContextThreadBody& body = config::context_thread_main);

// The library's entry: never returns.
[[noreturn]] void run();

}  // namespace lumivane::lib
