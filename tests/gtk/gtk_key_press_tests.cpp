// Key presses and the hand-off gate on the real engine: real keys (xdotool)
// on the wrapper's display, the application's own handlers, and a gate whose
// clock never moves, so that only a press can let a second address out.

#include "content_view_fixture.hpp"
#include "gtk_x11.hpp"
#include "key_presses.hpp"

namespace tk::gtk::testing {
namespace {

struct PressRule {
  const char* name;
  KeyState before;
  std::uint32_t time;
  bool counts;
};

TEST(KeyPressRule, a_press_counts_only_for_a_key_that_was_up_and_only_when_later_than_its_latest_press) {
  const std::vector<PressRule> rows = {
      {"first press of a key", {false, std::nullopt}, 100, true},
      {"press after the release", {false, 100}, 250, true},
      {"auto-repeat of a key held down", {true, 100}, 760, false},
      {"replay while the key is still down", {true, 100}, 100, false},
      {"replay after the release", {false, 100}, 100, false},
      {"replay of an older repeat after the release", {false, 800}, 760, false},
      {"press at time 0 of a fresh key", {false, std::nullopt}, 0, true},
      {"press after the server's time wrapped around", {false, 0xFFFFFFF0u}, 0x10, true},
  };
  for (const auto& r : rows) EXPECT_EQ(counts_as_press(r.before, r.time), r.counts) << r.name;
}

// One key event for the window's record: a press, a release, or the focus leaving.
struct KeyEvent {
  enum Kind { Press, Release, FocusOut } kind;
  std::uint16_t key = 0;
  std::uint32_t time = 0;
};

struct KeySequence {
  const char* name;
  std::vector<KeyEvent> events;
  std::vector<bool> counted;  // for each press, in order
};

TEST(KeyPressRecord, each_key_held_down_counts_once_and_a_release_lost_with_the_focus_frees_the_key) {
  using E = KeyEvent;
  const std::vector<KeySequence> rows = {
      {"a key held down with its repeats",
       {{E::Press, 53, 10}, {E::Press, 53, 670}, {E::Press, 53, 710}, {E::Release, 53, 730}},
       {true, false, false}},
      {"the engine's replays, before and after the release",
       {{E::Press, 29, 10}, {E::Press, 29, 10}, {E::Press, 53, 20}, {E::Release, 53, 25}, {E::Press, 53, 20}},
       {true, false, true, false}},
      {"replays of repeats that come after the release",
       {{E::Press, 53, 10}, {E::Press, 53, 670}, {E::Press, 53, 710}, {E::Release, 53, 720}, {E::Press, 53, 670},
        {E::Press, 53, 710}, {E::Press, 53, 900}},
       {true, false, false, false, false, true}},
      {"two keys down at once, then the first again",
       {{E::Press, 50, 10}, {E::Press, 23, 30}, {E::Press, 23, 700}, {E::Release, 23, 720}, {E::Press, 50, 740},
        {E::Release, 50, 760}, {E::Press, 50, 800}},
       {true, true, false, false, true}},
      {"a key whose release went to another window",
       {{E::Press, 53, 10}, {E::FocusOut}, {E::Press, 53, 900}, {E::Press, 53, 940}},
       {true, true, false}},
  };
  for (const auto& r : rows) {
    KeyPresses keys;
    std::vector<bool> counted;
    for (const auto& e : r.events) {
      if (e.kind == E::Press) counted.push_back(keys.press(e.key, e.time));
      if (e.kind == E::Release) keys.release(e.key);
      if (e.kind == E::FocusOut) keys.focus_left();
    }
    EXPECT_EQ(counted, r.counted) << r.name;
  }
}

// The page asks for a window on another site at every keydown of "x", and
// reports the keydowns and keyups it saw. It takes longer over each keydown
// than the X server takes to repeat one, so the engine still holds presses
// when the window sees the release, and hands them back after it.
constexpr const char* kKeyPage =
    "<body id='top'>"
    "<a id='one' target='_blank' href='https://news.example/one'>one</a> "
    "<a id='two' target='_blank' href='https://news.example/two'>two</a>"
    "<script>window.downs = 0; window.ups = 0;"
    "addEventListener('keydown', (e) => { if (e.key !== 'x') return;"
    "  window.downs++; window.open('https://news.example/x-' + window.downs);"
    "  const until = performance.now() + 60; while (performance.now() < until) {} });"
    "addEventListener('keyup', (e) => { if (e.key === 'x') window.ups++; });"
    "</script></body>";

class KeyPressesOnTheEngine : public ContentViewOnTheEngine {
 protected:
  // The page on screen with the keyboard focus, and one address already
  // handed out, so that the next one needs a press.
  WebKitWebView* open_with_the_focus() {
    site.pages["/top.html"] = {kKeyPage, ""};
    WebKitWebView* view = open(site.a("/top.html"));
    if (view == nullptr) return nullptr;
    focus_main();
    EXPECT_TRUE(backend->focus_web_view(web_view_id).ok());
    EXPECT_TRUE(pump_until([&] { return gtk_widget_has_focus(GTK_WIDGET(view)); })) << "the page has no focus";
    EXPECT_TRUE(opener().open_url("https://news.example/before").ok());
    return view;
  }

  void focus_main() {
    EXPECT_TRUE(backend->focus_window(window_id).ok());
    EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(backend->native_window(window_id)); }))
        << "the window has no focus";
  }

  SystemOpener& opener() { return *app->handle().plugin<SystemOpener>(); }

  int page_count(WebKitWebView* view, const char* name) {
    return std::stoi(run_js(view, std::string("String(window.") + name + ")").value_or("-1"));
  }

  // Waits until every window the page asked for since it loaded was either
  // handed out or refused.
  void wait_for_the_judgements(int asked) {
    ASSERT_TRUE(pump_until([&] {
      return static_cast<int>(opened.size() - 1 + lines_with("nouvelle fenêtre non ouverte").size()) >= asked;
    })) << asked << " asked, " << opened.size() - 1 << " handed out";
  }

  void expect_refusals_by_the_gate(std::size_t count) {
    const auto refused = lines_with("nouvelle fenêtre non ouverte");
    EXPECT_EQ(refused.size(), count);
    for (const auto& line : refused) EXPECT_NE(line.find(SystemOpener::kGateRefusal), std::string::npos) << line;
  }
};

TEST_F(KeyPressesOnTheEngine, a_key_held_down_lets_one_address_out_however_often_it_repeats) {
  WebKitWebView* view = open_with_the_focus();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(xdotool({"keydown", "x"}));
  // The X server repeats a held key after 660 ms, 25 times a second.
  const bool repeated = pump_until([&] { return page_count(view, "downs") >= 15; }, std::chrono::seconds(60));
  ASSERT_TRUE(xdotool({"keyup", "x"}));
  ASSERT_TRUE(repeated) << "the key did not repeat";
  ASSERT_TRUE(pump_until([&] { return page_count(view, "ups") == 1; }));
  const int downs = page_count(view, "downs");
  wait_for_the_judgements(downs);

  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/before", "https://news.example/x-1"}));
  expect_refusals_by_the_gate(static_cast<std::size_t>(downs - 1));
}

// The engine hands a key that the page did not use back to the window, with
// the same time, after its release: that is still the one press.
TEST_F(KeyPressesOnTheEngine, a_key_struck_once_lets_one_address_out_and_no_other_after_it) {
  WebKitWebView* view = open_with_the_focus();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(xdotool({"key", "x"}));
  // The engine sends the page its next key event only once it is done with
  // the previous one: at the keyup, the press has come back to the window.
  ASSERT_TRUE(pump_until([&] { return page_count(view, "ups") == 1; }));
  wait_for_the_judgements(1);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/before", "https://news.example/x-1"}));

  auto after = opener().open_url("https://news.example/after");
  ASSERT_FALSE(after.ok()) << "a second address went out for one key";
  EXPECT_EQ(after.error().message, SystemOpener::kGateRefusal);
}

// A keyboard user opens one link, then another within the pause; the clock
// never moves, so each address goes out for its own keys.
TEST_F(KeyPressesOnTheEngine, tab_and_enter_on_two_links_within_the_pause_open_both) {
  WebKitWebView* view = open_with_the_focus();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(xdotool({"key", "Tab", "Return"}));
  ASSERT_TRUE(pump_until([&] { return opened.size() >= 2; })) << "the first link did not go out";
  ASSERT_TRUE(xdotool({"key", "Tab", "Return"}));
  ASSERT_TRUE(pump_until([&] { return opened.size() >= 3; })) << "the second link did not go out";

  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/before", "https://news.example/one",
                                              "https://news.example/two"}));
  EXPECT_TRUE(lines_with("nouvelle fenêtre").empty()) << lines_with("nouvelle fenêtre").front();
}

// The release of a key held while the focus goes to another window reaches
// that window: back in this one, the key's next press is a press again.
TEST_F(KeyPressesOnTheEngine, a_key_released_in_another_window_counts_again_at_its_next_press_here) {
  WebKitWebView* view = open_with_the_focus();
  ASSERT_NE(view, nullptr);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> destroy_other(other, gtk_widget_destroy);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show(other);
  ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(gtk_widget_get_window(other)); }));

  ASSERT_TRUE(xdotool({"keydown", "x"}));
  const bool pressed = pump_until([&] { return page_count(view, "downs") >= 1; });
  gtk_window_present_with_time(GTK_WINDOW(other), user_time_for(gtk_widget_get_window(other)));
  const bool left = pump_until([&] { return !gtk_window_is_active(backend->native_window(window_id)); });
  ASSERT_TRUE(xdotool({"keyup", "x"}));
  ASSERT_TRUE(pressed && left) << "the press or the focus change did not happen";
  focus_main();
  const int downs_before = page_count(view, "downs");
  ASSERT_TRUE(xdotool({"key", "x"}));
  ASSERT_TRUE(pump_until([&] { return page_count(view, "downs") > downs_before; }));
  wait_for_the_judgements(page_count(view, "downs"));

  ASSERT_EQ(opened.size(), 3u) << "the press after the focus came back did not count";
  EXPECT_EQ(opened[1], "https://news.example/x-1");
  EXPECT_EQ(opened[2], "https://news.example/x-" + std::to_string(downs_before + 1));
}

}  // namespace
}  // namespace tk::gtk::testing
