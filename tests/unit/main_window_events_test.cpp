// The main window's event handler: relayout, close hand-off, return notice.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "lib/main_window_events.hpp"
#include "title_bar_fixture.hpp"

using lumivane::testing::TitleBarApp;
using lumivane::testing::TitleBarOptions;

namespace {

// The exact script the handler evaluates in the main window's web view when a focus gain follows a
// hand-off; the tests compare evaluated scripts against it.
constexpr const char* kNotice = "window.dispatchEvent(new CustomEvent('lumivane-native:external-returned'));";

struct Handled {
  // Builds the title-bar application with the given options, then registers the handler on its
  // main window. The handler and the test share `went_out`, so storing true here is what the
  // handler sees as a hand-off.
  explicit Handled(TitleBarOptions options = {}) : f(options) {
    lumivane::lib::register_main_window_events(*f.handle().find_window("main"), f.handle(), went_out);
    f.backend().pump();  // the registration is a message
  }
  // Injects the event into the main window by its backend id and returns the backend's result for
  // that event.
  bool send(tk::WindowEvent e) { return f.backend().inject_window_event(*f.backend().window_id("main"), e); }
  // A focused event with `on` false is a focus loss; with `on` true it is a gain.
  bool focus(bool on) {
    tk::WindowEvent e;
    e.kind = tk::WindowEventKind::Focused;
    e.focused = on;
    return send(e);
  }
  // Scripts evaluated so far in the web view named main, in order, so the count of notices can be
  // read from its size.
  std::vector<std::string> notices() { return f.backend().evaluated_scripts("main"); }

  TitleBarApp f;
  std::shared_ptr<std::atomic<bool>> went_out = std::make_shared<std::atomic<bool>>(false);
};

// Three stores before one gain count as one hand-off: the gain evaluates the notice once and
// clears the flag, so a second gain adds nothing until the flag is set again.
TEST(MainWindowEvents, several_hand_offs_give_one_notice_at_the_first_focus_gain_and_none_after) {
  Handled h;
  for (int i = 0; i < 3; ++i) h.went_out->store(true);
  h.focus(true);
  EXPECT_EQ(h.notices(), std::vector<std::string>{kNotice});
  EXPECT_FALSE(h.went_out->load());
  h.focus(true);
  EXPECT_EQ(h.notices().size(), 1u);
  // A later hand-off is noticed at the next focus gain.
  h.went_out->store(true);
  h.focus(true);
  EXPECT_EQ(h.notices().size(), 2u);
}

TEST(MainWindowEvents, losing_the_focus_dispatches_nothing_and_keeps_the_flag) {
  Handled h;
  h.went_out->store(true);
  h.focus(false);
  EXPECT_TRUE(h.notices().empty());
  EXPECT_TRUE(h.went_out->load());
}

TEST(MainWindowEvents, a_focus_gain_without_a_hand_off_evaluates_nothing) {
  Handled h;
  h.focus(true);
  EXPECT_TRUE(h.notices().empty());
}

// With no content view there is nowhere to send the notice, yet the gain still clears the flag,
// and no script reaches the chrome view either.
TEST(MainWindowEvents, without_the_content_web_view_the_flag_is_cleared_and_nothing_dispatched) {
  Handled h(TitleBarOptions{.content_view = false});
  h.went_out->store(true);
  h.focus(true);
  EXPECT_FALSE(h.went_out->load());
  EXPECT_TRUE(h.f.backend().evaluated_scripts("chrome").empty());
}

// Moving leaves the bar at the marker bounds {5,5,5,5}. A resize to 1000x600 gives the bar the top
// 32 rows and the content 600 − 32 = 568. At scale 2.0 the size 2000x1000 gives the same bar width
// and 500 − 32 = 468 for the content, as if halved to logical units.
TEST(MainWindowEvents, resizing_or_a_new_scale_factor_relays_out_and_moving_does_not) {
  Handled h;
  auto* bar = h.f.backend().web_view("chrome");
  bar->bounds = {5, 5, 5, 5};
  tk::WindowEvent moved;
  moved.kind = tk::WindowEventKind::Moved;
  moved.position = {300, 200};
  h.send(moved);
  EXPECT_EQ(bar->bounds, (tk::LogicalRect{5, 5, 5, 5}));

  tk::WindowEvent resized;
  resized.kind = tk::WindowEventKind::Resized;
  resized.size = {1000, 600};
  h.send(resized);
  EXPECT_EQ(bar->bounds, (tk::LogicalRect{0, 0, 1000, 32}));
  EXPECT_EQ(h.f.content().bounds, (tk::LogicalRect{0, 32, 1000, 568}));

  tk::WindowEvent scaled;
  scaled.kind = tk::WindowEventKind::ScaleFactorChanged;
  scaled.scale_factor = 2.0;
  scaled.size = {2000, 1000};
  h.send(scaled);
  EXPECT_EQ(bar->bounds, (tk::LogicalRect{0, 0, 1000, 32}));
  EXPECT_EQ(h.f.content().bounds, (tk::LogicalRect{0, 32, 1000, 468}));
}

// With no update approved, the injection is expected to report false and the main window to be
// gone afterwards.
TEST(MainWindowEvents, a_close_request_without_an_approved_update_closes_the_window) {
  Handled h;
  tk::WindowEvent close;
  close.kind = tk::WindowEventKind::CloseRequested;
  EXPECT_FALSE(h.send(close));
  EXPECT_FALSE(h.f.handle().find_window("main").has_value());
}

}  // namespace
