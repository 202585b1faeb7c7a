// Windows and the placement of their web views on the real GTK backend.

#include "gtk_test_support.hpp"

namespace tk::gtk::testing {
namespace {

// A web view's place as the window sees it: the top-left corner in window coordinates and the
// allocated size.
struct Placement {
  int x, y, width, height;
  // Defaulted equality lets pump_until compare whole placements at once.
  bool operator==(const Placement&) const = default;
};

// Prints a placement so that a failing comparison shows both values.
std::ostream& operator<<(std::ostream& os, const Placement& p) {
  return os << "(" << p.x << "," << p.y << " " << p.width << "x" << p.height << ")";
}

Placement placement(GtkWindow* window, WebKitWebView* view) {
  int x = -1, y = -1;
  // Translating the view's origin into the window's coordinates gives its position inside the
  // window.
  gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &x, &y);
  return {x, y, gtk_widget_get_allocated_width(GTK_WIDGET(view)), gtk_widget_get_allocated_height(GTK_WIDGET(view))};
}

TEST_F(GtkBackendTest, undecorated_window_asks_for_no_decorations) {
  WindowAttributes a;
  a.decorations = false;
  a.title = "Sans cadre";
  WindowId id = make_window(a);
  GtkWindow* window = backend->native_window(id);
  ASSERT_NE(window, nullptr);
  // The GdkWindow exists only once the window is mapped, and the decorations are read from it
  // below.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  EXPECT_FALSE(gtk_window_get_decorated(window));
  GdkWMDecoration decorations{};
  // gdk_window_get_decorations reports true only when decorations were set on the window; 0 means
  // none were asked for.
  ASSERT_TRUE(gdk_window_get_decorations(gtk_widget_get_window(GTK_WIDGET(window)), &decorations));
  EXPECT_EQ(decorations, 0);
  EXPECT_STREQ(gtk_window_get_title(window), "Sans cadre");
}

TEST_F(GtkBackendTest, two_web_views_sit_at_their_exact_logical_rectangles) {
  pages["/bar"] = {"<p>bar</p>"};
  pages["/content"] = {"<p>content</p>"};
  WindowAttributes a;
  a.decorations = false;
  a.width = 800;
  a.height = 600;
  WindowId id = make_window(a);
  WebViewAttributes bar;
  bar.label = "chrome";
  bar.url = url("/bar");
  WebViewAttributes content;
  content.label = "main";
  content.url = url("/content");
  // The bar takes the top 32 pixels and the content the remaining 568 of the 600-pixel-high
  // window.
  WebViewId b = add_view(id, bar, {0, 0, 800, 32});
  WebViewId c = add_view(id, content, {0, 32, 800, 568});
  GtkWindow* window = backend->native_window(id);

  // Placements settle through GTK's layout over later loop passes, so each check waits up to 5 s
  // for both views at once.
  auto settled = [&](Placement pb, Placement pc) {
    return pump_until([&] { return placement(window, native(b)) == pb && placement(window, native(c)) == pc; },
                      std::chrono::seconds(5));
  };
  EXPECT_TRUE(settled({0, 0, 800, 32}, {0, 32, 800, 568}))
      << placement(window, native(b)) << " " << placement(window, native(c));

  // Growing the bar to 88 and moving the content down keeps the two stacked: 88 + 512 = 600.
  ASSERT_TRUE(backend->set_web_view_bounds(b, {0, 0, 800, 88}).ok());
  ASSERT_TRUE(backend->set_web_view_bounds(c, {0, 88, 800, 512}).ok());
  EXPECT_TRUE(settled({0, 0, 800, 88}, {0, 88, 800, 512}))
      << placement(window, native(b)) << " " << placement(window, native(c));
  // The backend reports the logical rectangle that was last set.
  EXPECT_EQ(*backend->web_view_bounds(c), (LogicalRect{0, 88, 800, 512}));

  // The web views ask for no size of their own: the window can shrink below them.
  ASSERT_TRUE(backend->set_inner_size(id, {400, 300}).ok());
  EXPECT_TRUE(pump_until([&] { return *backend->inner_size(id) == PhysicalSize{400, 300}; }, std::chrono::seconds(5)))
      << backend->inner_size(id)->width << "x" << backend->inner_size(id)->height;
  // After the shrink to 400x300 both views keep their 800-wide rectangles, reaching past the
  // window.
  EXPECT_TRUE(settled({0, 0, 800, 88}, {0, 88, 800, 512}));
}

TEST_F(GtkBackendTest, size_and_position_events_report_physical_values_once_per_change) {
  WindowAttributes a;
  a.decorations = false;
  a.width = 640;
  a.height = 480;
  a.x = 10;
  a.y = 20;
  WindowId id = make_window(a);
  // Counts this window's events of one kind; other windows' events are ignored.
  auto count = [&](WindowEventKind k) {
    int n = 0;
    for (auto& [w, e] : events) n += (w == id && e.kind == k) ? 1 : 0;
    return n;
  };
  // Waiting for the window's first Resized keeps it apart from the one the resize below brings.
  ASSERT_TRUE(pump_until([&] { return count(WindowEventKind::Resized) > 0; }));
  ASSERT_TRUE(backend->set_inner_size(id, {500, 400}).ok());
  ASSERT_TRUE(pump_until([&] {
    for (auto& [w, e] : events)
      if (e.kind == WindowEventKind::Resized && e.size == PhysicalSize{500, 400}) return true;
    return false;
  }));
  // The count after the resize is the baseline that the move must leave unchanged.
  int resized = count(WindowEventKind::Resized);
  ASSERT_TRUE(backend->set_outer_position(id, {200, 150}).ok());
  ASSERT_TRUE(pump_until([&] { return *backend->outer_position(id) == PhysicalPosition{200, 150}; }));
  // The move must also be the latest event, carrying the new position.
  EXPECT_TRUE(pump_until([&] {
    return !events.empty() && events.back().second.kind == WindowEventKind::Moved &&
           events.back().second.position == PhysicalPosition{200, 150};
  }));
  EXPECT_EQ(count(WindowEventKind::Resized), resized) << "a move alone is no resize";
  // Scale 1 on this display, so physical values equal logical ones here.
  EXPECT_EQ(*backend->scale_factor(id), 1.0);
}

// The window-state store reads the inner size and sets it back: under a window
// manager that frames the window, that must change nothing.
TEST_F(GtkBackendTest, a_framed_windows_inner_size_is_the_size_set_and_the_frame_comes_on_top) {
  // Both a resizable and a fixed-size window must hold their inner size under a frame.
  for (bool resizable : {true, false}) {
    SCOPED_TRACE(resizable ? "resizable" : "fixed size");
    WindowAttributes a;
    a.label = resizable ? "resizable" : "fixed";
    a.decorations = true;
    a.resizable = resizable;
    a.width = 470;
    a.height = 280;
    WindowId id = make_window(a);
    const PhysicalSize wanted{470, 280};
    // Framed means the inner size is the one asked for and the outer size is larger in both
    // dimensions.
    auto framed = [&] {
      auto inner = backend->inner_size(id), outer = backend->outer_size(id);
      return inner && outer && *inner == wanted && outer->width > inner->width && outer->height > inner->height;
    };
    if (!pump_until(framed, std::chrono::seconds(5))) {
      // GTEST_SKIP ends the whole test, including the loop's remaining pass.
      GTEST_SKIP() << "no window manager frames windows on this display";
    }
    EXPECT_EQ(*backend->is_resizable(id), resizable);
    // Three rounds of setting the inner size to itself, with time for the window manager to
    // answer, must not make it drift.
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(backend->set_inner_size(id, *backend->inner_size(id)).ok());
      pump_for(std::chrono::milliseconds(200));
      EXPECT_EQ(*backend->inner_size(id), wanted) << "round " << round;
    }
    bool resized_elsewhere = false;
    // The id check leaves out events from the first pass's window.
    for (auto& [w, e] : events) resized_elsewhere |= w == id && e.kind == WindowEventKind::Resized && e.size != wanted;
    EXPECT_FALSE(resized_elsewhere) << "a Resized event reported another size than the inner one";
    // Destroying the window keeps it from affecting the next pass.
    ASSERT_TRUE(backend->destroy_window(id).ok());
  }
}

TEST_F(GtkBackendTest, close_request_held_keeps_the_window_then_a_free_close_destroys_it) {
  WindowId id = make_window();
  keep_open = true;
  // close_window raises CloseRequested synchronously: the event is checked without running the
  // loop, and the handler's true keeps the window.
  ASSERT_TRUE(backend->close_window(id).ok());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().second.kind, WindowEventKind::CloseRequested);
  EXPECT_NE(backend->native_window(id), nullptr);

  // With keep_open false the handler lets the close through, and the window is destroyed within
  // the same call.
  keep_open = false;
  ASSERT_TRUE(backend->close_window(id).ok());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().second.kind, WindowEventKind::Destroyed);
  EXPECT_EQ(backend->native_window(id), nullptr);
  auto again = backend->show_window(id);
  ASSERT_FALSE(again.ok());
  // A destroyed id is unknown from then on.
  EXPECT_EQ(again.error().message, "window not found");
}

TEST_F(GtkBackendTest, window_states_follow_the_window_manager) {
  WindowId id = make_window();
  GtkWindow* window = backend->native_window(id);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  ASSERT_TRUE(backend->maximize_window(id).ok());
  // Without a window manager maximize never lands, so the rest of the test is skipped.
  if (!pump_until([&] { return *backend->is_maximized(id); }, std::chrono::seconds(3))) {
    GTEST_SKIP() << "no window manager on this display";
  }
  ASSERT_TRUE(backend->unmaximize_window(id).ok());
  EXPECT_TRUE(pump_until([&] { return !*backend->is_maximized(id); }));
  ASSERT_TRUE(backend->set_fullscreen(id, true).ok());
  EXPECT_TRUE(pump_until([&] { return *backend->is_fullscreen(id); }));
  ASSERT_TRUE(backend->set_fullscreen(id, false).ok());
  EXPECT_TRUE(pump_until([&] { return !*backend->is_fullscreen(id); }));
  bool state_event = false;
  for (auto& [w, e] : events) state_event |= (w == id && e.kind == WindowEventKind::StateChanged);
  EXPECT_TRUE(state_event);
  ASSERT_TRUE(backend->hide_window(id).ok());
  // is_visible turns false at once after hide, without running the loop.
  EXPECT_FALSE(*backend->is_visible(id));
  ASSERT_TRUE(backend->show_window(id).ok());
  ASSERT_TRUE(backend->focus_window(id).ok());
  // Focus depends on the window manager, so it is awaited.
  EXPECT_TRUE(pump_until([&] { return *backend->is_focused(id); }));
}

TEST_F(GtkBackendTest, the_monitors_are_the_test_screen_in_physical_pixels) {
  // The test display is one 1920x1080 screen; with a window manager and no
  // panel, the work area is the whole screen.
  auto monitors = backend->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(monitors[0].size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
}

TEST_F(GtkBackendTest, unknown_ids_answer_not_found) {
  // No window or view is created in this test, so these ids match nothing.
  const WindowId w = 4242;
  const WebViewId v = 4343;
  // Each status is computed while the vector is built, in order, before any check.
  std::vector<std::pair<const char*, Status>> window_ops = {
      {"close", backend->close_window(w)},       {"destroy", backend->destroy_window(w)},
      {"show", backend->show_window(w)},         {"hide", backend->hide_window(w)},
      {"focus", backend->focus_window(w)},       {"minimize", backend->minimize_window(w)},
      {"maximize", backend->maximize_window(w)}, {"title", backend->set_window_title(w, "x")},
      {"drag", backend->start_window_drag(w)},   {"size", backend->set_inner_size(w, {1, 1})},
  };
  for (auto& [name, st] : window_ops) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message, "window not found") << name;
  }
  EXPECT_FALSE(backend->inner_size(w).ok());
  EXPECT_FALSE(backend->is_maximized(w).ok());
  // request_round_corners answers with a plain bool rather than a Status.
  EXPECT_FALSE(backend->request_round_corners(w));
  // Adding a view to an unknown window fails too, though its message is not checked.
  EXPECT_FALSE(backend->add_web_view(w, {}, {}).ok());
  std::vector<std::pair<const char*, Status>> view_ops = {
      {"eval", backend->eval(v, "1")},         {"navigate", backend->navigate(v, "about:blank")},
      {"back", backend->go_back(v)},           {"forward", backend->go_forward(v)},
      {"reload", backend->reload(v)},          {"focus", backend->focus_web_view(v)},
      {"bounds", backend->set_web_view_bounds(v, {})}, {"swipe", backend->set_swipe_navigation(v, true)},
  };
  for (auto& [name, st] : view_ops) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message, "web view not found") << name;
  }
  EXPECT_FALSE(backend->web_view_url(v).ok());
  EXPECT_FALSE(backend->can_go_back(v).ok());
}

}  // namespace
}  // namespace tk::gtk::testing
