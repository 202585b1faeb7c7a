#pragma once

// Window "main" with the title-bar web view "chrome" and the content web view
// "main" wired as setup wires them, plus a second window "mise-a-jour" with a
// web view of the same label, on the in-memory backend; no watcher thread runs:
// tests tick it by hand.

#include <optional>
#include <string>
#include <vector>

#include "chrome/chrome_state.hpp"
#include "chrome/title_bar.hpp"
#include "chrome/watcher.hpp"
#include "lib/dispatcher.hpp"
#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"
#include "updater/stage.hpp"
#include "updater/updater_state.hpp"

namespace lumivane::testing {

struct TitleBarOptions {
  bool updater_state = true;
  bool chrome_view = true;
  bool content_view = true;
};

class TitleBarApp {
 public:
  explicit TitleBarApp(TitleBarOptions options = {}) {
    auto backend = tk::testing::make_memory_backend();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    builder.manage_state(chrome::Chrome{});
    builder.set_command_handler(lib::invoke_handler);
    auto app = builder.build(tk::ApplicationContext{});
    EXPECT_TRUE(app.ok());
    app_.emplace(std::move(*app));
    if (options.updater_state) handle().manage_state(updater::UpdaterState{});
    tk::WindowBuilder w;
    w.attributes.label = "main";
    auto window = handle().build_window(w).value();
    auto a = handle();
    if (options.chrome_view) {
      EXPECT_TRUE(handle().add_child_web_view(window, tk::WebViewBuilder("chrome", "lumivane-chrome://localhost/"),
                                              {0, 0}, {1280, chrome::HEIGHT}).ok());
    }
    tk::WebViewBuilder content("main", "https://app.lumivane.example/");
    content.on_page_load([a](tk::PageLoadEvent e, const std::string& url) { chrome::handle_page_load(a, e, url); })
        .on_title_changed([a](const std::string& title) { chrome::handle_title_change(a, title); })
        .on_navigation([](const std::string&) { return true; });  // the page moves on by itself
    if (options.content_view) {
      EXPECT_TRUE(handle().add_child_web_view(window, std::move(content), {0, chrome::HEIGHT}, {1280, 768}).ok());
    }
    tk::WindowBuilder details;
    details.attributes.label = "mise-a-jour";
    auto other = handle().build_window(details).value();
    EXPECT_TRUE(handle().add_child_web_view(other, tk::WebViewBuilder("mise-a-jour", "lumivane-chrome://localhost/mise-a-jour"),
                                            {0, 0}, {470, 280}).ok());
  }
  ~TitleBarApp() { backend_->end_loop(); }

  tk::ApplicationHandle handle() const { return app_->handle(); }
  tk::testing::MemoryBackend& backend() { return *backend_; }
  tk::testing::MemoryWindow& window() { return *backend_->window("main"); }
  tk::testing::MemoryWebView& content() { return *backend_->web_view("main"); }
  updater::UpdaterState& updater() { return *handle().state<updater::UpdaterState>(); }
  // Puts the update manager's state where current_stage gives this stage.
  void set_stage(updater::Stage stage) {
    auto& state = updater();
    {
      std::lock_guard lock(state.staged_mutex);
      if (stage == updater::Stage::Idle) {
        state.staged.reset();
      } else {
        tk::UpdateRecord record;
        record.version = "2.0.0";
        state.staged = updater::StagedUpdate{std::move(record), {}, stage == updater::Stage::Approved};
      }
    }
    state.ready = stage == updater::Stage::Ready;
  }
  // Scripts evaluated in the title-bar page so far.
  std::vector<std::string> pushes() { return backend_->evaluated_scripts("chrome"); }
  // One watcher tick, and what it posted run.
  void tick() {
    EXPECT_TRUE(chrome::watcher_tick(handle()));
    backend_->pump();
  }

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
};

}  // namespace lumivane::testing
