/*
 * Checks that the program's own composition registers its services, the title-bar state and the
 * local scheme on a builder over the memory backend. The fixture points the XDG config, state and
 * runtime variables at a temporary tree before each test and removes the tree afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_fixture.hpp"
#include "chrome/chrome_state.hpp"
#include "lib/run.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

namespace fs = std::filesystem;

// The services touch the user's folders: point them at a fresh temporary tree.
class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes apart, and remove_all clears a
    // tree left over from an earlier run with the same id.
    root_ = fs::temp_directory_path() / ("compose-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"config", "state", "run"}) fs::create_directories(root_ / d);
    // replace sets the runtime folder to exactly owner read, write and execute (0700), dropping
    // any bits the umask left.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ComposeTest, start_up_registers_the_seven_services_in_order_then_the_title_bar_state_and_the_local_scheme) {
  auto backend = tk::testing::make_memory_backend();
  auto* raw = backend.get();
  tk::AppBuilder builder(std::move(backend));
  lumivane::lib::compose(builder);
  auto app = builder.build(lumivane::testing::minimal_context());
  ASSERT_TRUE(app.ok()) << app.error().message;

  std::vector<std::string> names;
  for (auto* p : app->handle().plugins()) names.push_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "window-state", "shell", "opener", "deep-link", "updater",
                                             "log"}));
  // Registered before setup, so every handler setup installs finds it.
  auto* chrome = app->handle().state<lumivane::chrome::Chrome>();
  ASSERT_NE(chrome, nullptr);
  EXPECT_FALSE(chrome->page_title.has_value());
  EXPECT_EQ(chrome->current_height, 0.0);
  EXPECT_FALSE(chrome->page_loading);

  // A 200 for the scheme's root shows that the chrome scheme was registered and serves a page.
  auto page = raw->request_scheme("lumivane-chrome://localhost/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  // The loop is ended explicitly, since no fixture destructor does it in this test.
  raw->end_loop();
}

}  // namespace
