// Zoom by the wheel and the keys on the real GTK backend, driven by real X
// input (xdotool) on the wrapper's display.

#include <cmath>

#include "gtk_test_support.hpp"

namespace tk::gtk::testing {
namespace {

// One wheel case: the view's zoom_hotkeys setting, the xdotool commands to send, and what the view
// must show afterwards.
struct WheelCase {
  const char* name;
  bool zoom_hotkeys;
  std::vector<std::string> input;  // xdotool commands, sent with the pointer over the page
  double zoom;                     // the zoom level afterwards
  bool scrolls;                    // whether the page scrolled
};

void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }

class WheelZoom : public GtkBackendTest, public ::testing::WithParamInterface<WheelCase> {};

// Each case loads a tall page into a 400 by 300 view and moves the real pointer to its middle. It
// then sends the case's input and waits for the expected zoom or scroll before the final checks.
TEST_P(WheelZoom, ctrl_with_the_wheel_zooms_only_with_zoom_hotkeys_and_the_wheel_alone_scrolls) {
  const WheelCase& c = GetParam();
  // With 6000 pixels in a 300-pixel-high view there is room to scroll, so a scroll shows as
  // scrollY above zero.
  pages["/tall.html"] = {"<body style='margin:0'><div style='height:6000px'>tall</div></body>"};
  WindowAttributes wa;
  // Without decorations, the window's origin is the corner of its content, so offsets from it land
  // inside the view.
  wa.decorations = false;
  WindowId w = make_window(wa);
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/tall.html");
  a.zoom_hotkeys = c.zoom_hotkeys;
  WebViewId v = add_view(w, a, {0, 0, 400, 300});
  WebKitWebView* view = native(v);
  // Where the window manager placed the window, once it shows.
  GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(backend->native_window(w)));
  // Input sent before the view is mapped and the window viewable could reach another window or
  // none.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)) && gdk_window_is_viewable(top); }));

  int x = 0, y = 0;
  gdk_window_get_origin(top, &x, &y);
  // With --sync, xdotool waits for the pointer to arrive before it runs the case's commands, which
  // are appended to the same call.
  std::vector<std::string> args = {"mousemove", "--sync", std::to_string(x + 200), std::to_string(y + 150)};
  args.insert(args.end(), c.input.begin(), c.input.end());
  ASSERT_TRUE(xdotool(args));

  // An empty script result becomes -1, which counts as not scrolled.
  auto scroll_y = [&] { return std::stoi(run_js(view, "String(Math.round(window.scrollY))").value_or("-1")); };
  // Cases that expect 1.0 have nothing to wait for here; the checks after the pause catch an
  // unwanted zoom.
  if (c.zoom != 1.0) {
    EXPECT_TRUE(pump_until([&] { return std::abs(webkit_web_view_get_zoom_level(view) - c.zoom) < 1e-9; },
                           std::chrono::seconds(5)));
  }
  if (c.scrolls) {
    EXPECT_TRUE(pump_until([&] { return scroll_y() > 0; }, std::chrono::seconds(5)));
  }
  // Whatever else the input could still do has had time to happen.
  pump_for(std::chrono::milliseconds(500));
  // Checked again after the pause, so a case also fails if the input zoomed further. Two notches,
  // for example, must stay at 1.1 * 1.1 = 1.21.
  EXPECT_NEAR(webkit_web_view_get_zoom_level(view), c.zoom, 1e-9);
  EXPECT_EQ(scroll_y() > 0, c.scrolls);
}

// In X, button 4 is the wheel turning up and button 5 turning down; ctrl is held across the
// clicks.
const std::vector<std::string> kCtrlUp = {"keydown", "ctrl", "click", "4", "keyup", "ctrl"};
const std::vector<std::string> kCtrlUpTwice = {"keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"};
const std::vector<std::string> kCtrlDown = {"keydown", "ctrl", "click", "5", "keyup", "ctrl"};
const std::vector<std::string> kCtrlUpDown = {"keydown", "ctrl", "click", "4", "click", "5", "keyup", "ctrl"};

INSTANTIATE_TEST_SUITE_P(
    Cases, WheelZoom,
    ::testing::Values(WheelCase{"ctrl_wheel_up_zooms_in_one_step", true, kCtrlUp, 1.1, false},
                      WheelCase{"two_notches_zoom_in_two_steps", true, kCtrlUpTwice, 1.1 * 1.1, false},
                      WheelCase{"ctrl_wheel_down_zooms_out_one_step", true, kCtrlDown, 1 / 1.1, false},
                      WheelCase{"a_notch_up_then_down_comes_back", true, kCtrlUpDown, 1.0, false},
                      WheelCase{"the_wheel_alone_scrolls", true, {"click", "5", "click", "5"}, 1.0, true},
                      WheelCase{"ctrl_plus_zooms_in_like_the_wheel", true,
                                {"key", "--clearmodifiers", "ctrl+plus"}, 1.1, false},
                      WheelCase{"ctrl_minus_zooms_out_like_the_wheel", true,
                                {"key", "--clearmodifiers", "ctrl+minus"}, 1 / 1.1, false},
                      WheelCase{"without_zoom_hotkeys_ctrl_wheel_does_not_zoom", false, kCtrlUp, 1.0, false},
                      WheelCase{"without_zoom_hotkeys_ctrl_plus_does_not_zoom", false,
                                {"key", "--clearmodifiers", "ctrl+plus"}, 1.0, false}),
    [](const ::testing::TestParamInfo<WheelCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tk::gtk::testing
