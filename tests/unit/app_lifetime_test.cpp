/*
 * Checks that the application and its backend are freed when the fixture leaves scope. This must
 * hold even while closures that capture an ApplicationHandle remain in listeners, window handlers,
 * web-view hooks or the task queue. A second test checks that a handle kept past that point
 * reports failure instead of acting. WatchedBackend sets a shared flag in its destructor, and
 * freed_in_time polls that flag.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

using namespace std::chrono_literals;

// Tells when the backend, the last thing the application frees, is gone.
class WatchedBackend : public tk::testing::MemoryBackend {
 public:
  explicit WatchedBackend(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  // The flag is shared rather than owned, so the test can still read it after the backend is
  // destroyed.
  ~WatchedBackend() override { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Background threads (the probe) drop their handles once their next post
// fails; the bound is only a guard against a hang.
bool freed_in_time(const std::atomic<bool>& gone) {
  // Polls every 5 ms, and the final load decides, so a flag set right at the deadline still counts
  // as freed.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return gone.load();
}

TEST(ApplicationLifetime, closures_holding_handles_do_not_keep_the_application_alive) {
  // Each case stores, somewhere in the toolkit, a closure that holds a handle.
  using Capture = std::function<void(const tk::ApplicationHandle&, tk::testing::MemoryBackend&)>;
  const std::vector<std::pair<std::string, Capture>> cases = {
      {"an event listener", [](const tk::ApplicationHandle& app, tk::testing::MemoryBackend&) {
         // The listener captures the handle by value, so a handle ends up stored inside state the
         // application itself owns.
         app.listen_any_event("some-event", [app](const std::string&) { (void)app.is_main_thread(); });
       }},
      {"a window handler", [](const tk::ApplicationHandle& app, tk::testing::MemoryBackend& backend) {
         tk::WindowBuilder wb;
         wb.attributes.label = "other";
         auto window = app.build_window(wb);
         ASSERT_TRUE(window.ok());
         window->on_event([app](const tk::WindowEvent&, bool&) { (void)app.windows(); });
         backend.pump();
       }},
      {"a web-view hook", [](const tk::ApplicationHandle& app, tk::testing::MemoryBackend&) {
         tk::WindowBuilder wb;
         wb.attributes.label = "other";
         auto window = app.build_window(wb);
         ASSERT_TRUE(window.ok());
         tk::WebViewBuilder view("view", "https://example.test/");
         view.on_navigation([app](const std::string&) { return app.find_window("other").has_value(); });
         ASSERT_TRUE(app.add_child_web_view(*window, std::move(view), {0, 0}, {100, 100}).ok());
       }},
      {"a task that never ran", [](const tk::ApplicationHandle& app, tk::testing::MemoryBackend&) {
         // Nothing pumps the backend after this post and before the fixture is destroyed, so the
         // task stays queued with its handle.
         ASSERT_TRUE(app.post_to_main_thread([app] { (void)app.windows(); }).ok());
       }},
      {"nothing beyond setup", [](const tk::ApplicationHandle&, tk::testing::MemoryBackend&) {}},
  };
  for (const auto& [name, capture] : cases) {
    SCOPED_TRACE(name);
    // Each case gets a fresh flag, so one case's destruction cannot satisfy another case's check.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    {
      // The application as start-up composes it, setup's own captures included.
      lumivane::testing::AppFixture fixture(lumivane::testing::minimal_context(), {}, std::make_unique<WatchedBackend>(gone));
      fixture.start();
      capture(fixture.app(), fixture.backend());
    }
    // Checked after the inner scope has closed, so the fixture destructor has already run.
    EXPECT_TRUE(freed_in_time(*gone));
  }
}

TEST(ApplicationLifetime, a_handle_kept_after_the_application_is_gone_answers_not_found) {
  std::optional<tk::ApplicationHandle> kept;
  std::optional<tk::AppWindow> window;
  {
    lumivane::testing::AppFixture fixture;
    fixture.start();
    kept = fixture.app();
    window = kept->find_window("main");
    ASSERT_TRUE(window.has_value());
  }
  // post_to_main_thread and set_title must report failure; emit_event is only required to return
  // without running anything.
  EXPECT_FALSE(kept->post_to_main_thread([] {}).ok());
  EXPECT_FALSE(window->set_title("still there?").ok());
  kept->emit_event("deep-link://new-url", "[]");  // no listener is left to run
}

}  // namespace
