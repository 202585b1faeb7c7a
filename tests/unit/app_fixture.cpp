#include "app_fixture.hpp"

#include "chrome/chrome_state.hpp"
#include "chrome/local_scheme.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"

namespace lumivane::testing {

tk::ApplicationContext minimal_context() {
  tk::ApplicationContext ctx;
  ctx.config.identifier = "example.lumivane.desktop";
  tk::WindowDefinition main;
  main.label = "main";
  main.create = false;
  main.url = "index.html";
  main.width = 1280;
  main.height = 800;
  main.title = "Lumivane";
  ctx.config.windows.push_back(main);
  ctx.package.name = "Lumivane";
  ctx.package.version = tk::Version::parse("1.1.0").value();
  ctx.package.package_name = "lumivane-desktop";
  return ctx;
}

AppFixture::AppFixture(tk::ApplicationContext context, const std::function<void(tk::AppBuilder&)>& compose) {
  auto backend = tk::testing::make_memory_backend();
  backend_ = backend.get();
  tk::AppBuilder builder(std::move(backend));
  builder.manage_state(chrome::Chrome{});
  builder.register_async_scheme(std::string(chrome::SCHEME), chrome::serve_chrome_page);
  builder.set_command_handler(lib::invoke_handler);
  builder.set_setup_hook(lib::setup);
  if (compose) compose(builder);
  auto app = builder.build(std::move(context));
  if (!app) throw std::runtime_error(app.error().message);
  application_.emplace(std::move(*app));
}

AppFixture::~AppFixture() {
  // Background threads learn of the end through failing posts.
  backend_->end_loop();
}

void AppFixture::start() { (void)application_->run(); }

}  // namespace lumivane::testing
