/*
 * Builds and runs the application. compose registers services and hooks on the builder, and
 * build_context_on_thread creates the application context on a thread of its own. run joins the
 * two, runs the event loop and ends the process with the loop's exit code. Any failure while
 * assembling is fatal.
 */
#include "lib/run.hpp"

#include <cstdlib>
#include <memory>

#include "chrome/chrome_state.hpp"
#include "chrome/local_scheme.hpp"
#include "config/context.hpp"
#include "lib/deep_link.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "toolkit/services.hpp"
#include "toolkit/thread.hpp"

namespace lumivane::lib {

namespace {
// Stack size for the context thread only; the fatal message below names the same size.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void must(tk::Status s) {
  // A service that cannot be added stops the program, with its error text.
  if (!s) tk::fatal("error while running Lumivane Desktop: " + s.error().message);
}
}  // namespace

void compose(tk::AppBuilder& builder) {
  must(builder.add_plugin(std::make_unique<tk::SingleInstanceService>(on_second_instance)));
  must(builder.add_plugin(std::make_unique<tk::WindowStateStore>(".window-state.json")));
  must(builder.add_plugin(std::make_unique<tk::ShellCommandService>()));
  must(builder.add_plugin(std::make_unique<tk::SystemOpener>()));
  must(builder.add_plugin(std::make_unique<tk::DeepLinkService>()));
  must(builder.add_plugin(std::make_unique<tk::UpdaterService>()));
  tk::LogOptions log;
  log.max_level = tk::log::Level::Info;
  must(builder.add_plugin(std::make_unique<tk::LogFacility>(log)));
  builder.manage_state(chrome::Chrome{});
  builder.register_async_scheme(std::string(chrome::SCHEME), chrome::serve_chrome_page);
  builder.set_command_handler(invoke_handler);
  builder.set_setup_hook(setup);
}

tk::ApplicationContext build_context_on_thread(const ContextThreadBody& body) {
  auto assets = config::make_embedded_asset_table();
  // Shared so that the thread can fill it and this thread can read it after the join.
  auto slot = std::make_shared<config::ContextSlot>();
  auto thread = tk::spawn_thread("lumivane-context", kContextStack,
                                 [body, assets = std::move(assets), slot]() mutable {
                                   body(std::move(assets), std::move(slot));
                                 });
  if (!thread) tk::fatal("unable to create thread with 8MiB stack: " + thread.error().message);
  thread->join();
  auto context = slot->take();
  // The body finished without putting a context in the slot.
  if (!context) tk::fatal("error while running Lumivane Desktop: the context was not built");
  return std::move(*context);
}

void run() {
  tk::AppBuilder builder = tk::new_app_builder();
  compose(builder);
  tk::ApplicationContext context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) tk::fatal("error while running Lumivane Desktop: " + app.error().message);
  int code = app->run([](const tk::ApplicationHandle&) {});
  // The update thread, a code exchange or the probe may still be at work:
  // the process ends as an install does, without the static destructors.
  app->handle().end_process(code);
  // _Exit runs no static destructors, so the runtime's static pool and any other statics are left
  // as they are.
  std::_Exit(code);  // end_process returns only where a test records the code
}

}  // namespace lumivane::lib
