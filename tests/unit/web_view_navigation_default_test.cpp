// A web view built with no navigation hook follows the application's own
// loads only; a window builder carries its web view's hooks and drop setting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

class WebViewDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = tk::testing::make_memory_backend();
    // The pointer is taken before owned is moved into the builder, because owned can no longer
    // give it after the move; the tests reach the backend through it.
    backend = owned.get();
    tk::AppBuilder builder(std::move(owned));
    auto built = builder.build(tk::ApplicationContext{});
    ASSERT_TRUE(built.ok()) << built.error().message;
    // Kept in an optional because it exists only once SetUp has built it; a failed ASSERT returns
    // early and leaves it empty.
    app.emplace(std::move(*built));
    tk::WindowBuilder w;
    w.attributes.label = "w";
    auto window = app->handle().build_window(w);
    ASSERT_TRUE(window.ok());
    auto view = app->handle().add_child_web_view(*window, tk::WebViewBuilder("v", "tkapp://localhost/first"), {0, 0},
                                                 {100, 100});
    ASSERT_TRUE(view.ok());
    handle.emplace(*view);
    // simulate_navigation and view() take the backend's numeric id, while the handle serves the
    // application-side calls.
    id = *backend->web_view_id("v");
  }
  void TearDown() override { backend->end_loop(); }

  // Looks the view up by id on each call and dereferences it without a check, so the view must
  // still exist.
  tk::testing::MemoryWebView& view() { return *backend->web_view(id); }

  tk::testing::MemoryBackend* backend = nullptr;
  std::optional<tk::Application> app;
  std::optional<tk::WebViewHandle> handle;
  tk::WebViewId id = 0;
};

// simulate_navigation stands for a navigation the page starts itself; false means it was refused.
// The URL and history stay at the first load, even when the page asks for that same URL.
TEST_F(WebViewDefaults, without_a_navigation_hook_every_navigation_a_page_starts_is_refused) {
  for (const char* url : {"tkapp://localhost/first", "tkapp://localhost/other", "https://app.lumivane.example/",
                          "about:blank", "mailto:someone@lumivane.example"}) {
    EXPECT_FALSE(backend->simulate_navigation(id, url)) << url;
  }
  EXPECT_EQ(view().url, "tkapp://localhost/first");
  EXPECT_EQ(view().history, std::vector<std::string>{"tkapp://localhost/first"});
}

// navigate, go_back, go_forward and reload are the application's own requests and are all
// followed; back and forward move within the three history entries without adding new ones.
TEST_F(WebViewDefaults, without_a_navigation_hook_the_applications_own_loads_and_history_steps_are_followed) {
  ASSERT_TRUE(handle->navigate("https://app.lumivane.example/a").ok());
  ASSERT_TRUE(handle->navigate("tkapp://localhost/second").ok());
  EXPECT_EQ(view().url, "tkapp://localhost/second");
  ASSERT_TRUE(handle->go_back().ok());
  EXPECT_EQ(view().url, "https://app.lumivane.example/a");
  ASSERT_TRUE(handle->go_forward().ok());
  EXPECT_EQ(view().url, "tkapp://localhost/second");
  ASSERT_TRUE(handle->reload().ok());
  EXPECT_EQ(view().reloads, 1);
  EXPECT_EQ(view().history, (std::vector<std::string>{"tkapp://localhost/first", "https://app.lumivane.example/a",
                                                      "tkapp://localhost/second"}));
}

// The hook returns false, so the news URL is refused, and it reaches the hook exactly once.
TEST_F(WebViewDefaults, a_window_builder_carries_its_web_views_hooks_and_drop_setting) {
  std::vector<std::string> asked;
  tk::WindowBuilder w;
  w.attributes.label = "pinned";
  w.web_view_url = "tkapp://localhost/page";
  w.web_view_drag_drop = false;
  w.web_view_hooks.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return false;
  };
  ASSERT_TRUE(app->handle().build_window(w).ok());
  auto* view = backend->web_view("pinned");
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->attrs.drag_drop);
  EXPECT_FALSE(backend->simulate_navigation(*backend->web_view_id("pinned"), "https://news.example/"));
  EXPECT_EQ(asked, std::vector<std::string>{"https://news.example/"});

  // By default a window's web view takes drops, as any web view does.
  tk::WindowBuilder plain;
  plain.attributes.label = "plain";
  plain.web_view_url = "tkapp://localhost/page";
  ASSERT_TRUE(app->handle().build_window(plain).ok());
  EXPECT_TRUE(backend->web_view("plain")->attrs.drag_drop);
}

}  // namespace
