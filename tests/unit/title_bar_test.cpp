// The title-bar state push, the layout and the watcher on the in-memory backend.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "title_bar_fixture.hpp"

using lumivane::testing::TitleBarApp;
using lumivane::testing::TitleBarOptions;
namespace chrome = lumivane::chrome;
using lumivane::updater::Stage;

namespace {

// These are the flag members of a pushed state with every flag false, in the key order the page
// uses.
constexpr const char* kNoFlags = R"("back":false,"forward":false,"loading":false,"maximized":false,"fullscreen":false)";

// Builds the exact script a push evaluates in the title-bar page. The title comes already
// JSON-quoted so tests can check escaping; for example push_of("\"Suite\"") ends in
// "title":"Suite","platform":"other","update":"idle"}). The leading window.__lumivaneChrome &&
// makes the script do nothing when the page has not defined that function.
std::string push_of(const std::string& title, const std::string& flags = kNoFlags, const std::string& update = "idle") {
  return "window.__lumivaneChrome && window.__lumivaneChrome({" + flags + ",\"title\":" + title +
         ",\"platform\":\"other\",\"update\":\"" + update + "\"})";
}

TEST(TitleBarPush, a_title_with_quotes_backslash_and_line_break_is_escaped_in_the_state) {
  TitleBarApp f;
  f.content().attrs.hooks.on_title_changed("Le \"devis\" C:\\n°1\nsuite\t\x01");
  f.tick();
  ASSERT_EQ(f.pushes().size(), 1u);
  EXPECT_EQ(f.pushes()[0], push_of(R"("Le \"devis\" C:\\n°1\nsuite\t\u0001")"));
}

TEST(TitleBarPush, no_title_yet_pushes_lumivane_and_an_empty_title_pushes_the_empty_text) {
  TitleBarApp f;
  // The first tick, before any title event, pushes "Lumivane". An empty title afterwards is pushed
  // as "" and does not fall back to that default.
  f.tick();
  f.content().attrs.hooks.on_title_changed("");
  f.tick();
  EXPECT_EQ(f.pushes(), (std::vector<std::string>{push_of("\"Lumivane\""), push_of("\"\"")}));
}

TEST(TitleBarPush, a_title_change_also_sets_the_native_window_title) {
  TitleBarApp f;
  f.content().attrs.hooks.on_title_changed("Tableau de bord");
  // No tick is run here, so the native title is set by the hook itself rather than by the watcher.
  EXPECT_EQ(f.window().attrs.title, "Tableau de bord");
}

TEST(TitleBarPush, two_ticks_with_the_same_state_evaluate_one_script) {
  TitleBarApp f;
  // A tick pushes only when the state differs from the last one pushed, so three ticks with
  // nothing changed give one script.
  f.tick();
  f.tick();
  f.tick();
  EXPECT_EQ(f.pushes().size(), 1u);
}

TEST(TitleBarPush, chrome_ready_between_two_unchanged_ticks_makes_the_next_tick_push_the_whole_state) {
  TitleBarApp f;
  f.tick();
  // chrome_ready answers null and makes the next tick push again although nothing changed, so the
  // second script equals the first.
  auto answer = f.backend().invoke("chrome", "chrome_ready");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, "null");
  f.tick();
  ASSERT_EQ(f.pushes().size(), 2u);
  EXPECT_EQ(f.pushes()[0], f.pushes()[1]);
}

TEST(TitleBarPush, every_change_of_the_shown_state_is_pushed_once) {
  TitleBarApp f;
  f.tick();
  // The Started load sets loading for the second push. The Finished load, maximized and fullscreen
  // then all change before one tick and are merged into the third push. The last tick has nothing
  // new, so the total is three.
  f.content().attrs.hooks.on_page_load(tk::PageLoadEvent::Started, "https://app.lumivane.example/a");
  f.tick();
  f.content().attrs.hooks.on_page_load(tk::PageLoadEvent::Finished, "https://app.lumivane.example/a");
  f.window().maximized = true;
  f.window().fullscreen = true;
  f.tick();
  f.tick();
  ASSERT_EQ(f.pushes().size(), 3u);
  EXPECT_EQ(f.pushes()[1], push_of("\"Lumivane\"", R"("back":false,"forward":false,"loading":true,"maximized":false,"fullscreen":false)"));
  EXPECT_EQ(f.pushes()[2], push_of("\"Lumivane\"", R"("back":false,"forward":false,"loading":false,"maximized":true,"fullscreen":true)"));
}

TEST(TitleBarPush, history_flags_come_from_the_content_web_view_and_a_failed_read_pushes_both_false) {
  TitleBarApp f;
  // Two navigations and one step back leave one entry behind and one ahead, so both flags are
  // true. Once the history query fails, the tick reports both as false, which is a change and is
  // pushed.
  ASSERT_TRUE(f.backend().simulate_navigation(*f.backend().web_view_id("main"), "https://app.lumivane.example/a"));
  ASSERT_TRUE(f.backend().simulate_navigation(*f.backend().web_view_id("main"), "https://app.lumivane.example/b"));
  ASSERT_TRUE(f.backend().go_back(*f.backend().web_view_id("main")).ok());
  f.tick();
  f.backend().fail_history_query = true;
  f.tick();
  ASSERT_EQ(f.pushes().size(), 2u);
  EXPECT_EQ(f.pushes()[0], push_of("\"Lumivane\"", R"("back":true,"forward":true,"loading":false,"maximized":false,"fullscreen":false)"));
  EXPECT_EQ(f.pushes()[1], push_of("\"Lumivane\""));
}

TEST(TitleBarPush, without_the_title_bar_web_view_the_state_is_recorded_and_nothing_is_evaluated) {
  // Without the title-bar view the tick still records its state in last_pushed, yet no web view
  // receives any script.
  TitleBarApp f(TitleBarOptions{.chrome_view = false});
  f.tick();
  auto& state = chrome::chrome_of(f.handle());
  ASSERT_TRUE(state.last_pushed.has_value());
  EXPECT_EQ(state.last_pushed->title, "Lumivane");
  for (tk::WebViewId id : f.backend().web_view_order()) {
    EXPECT_TRUE(f.backend().web_view(id)->evaluated.empty()) << "web view " << id;
  }
  // The bar comes back: the recorded state counts as sent, so only a change is pushed.
  ASSERT_TRUE(f.handle()
                  .add_child_web_view(*f.handle().find_window("main"),
                                      tk::WebViewBuilder("chrome", "lumivane-chrome://localhost/"), {0, 0},
                                      {1280, chrome::HEIGHT})
                  .ok());
  // Adding the bar back pushes nothing by itself, because the recorded state already matches; only
  // the later title change produces a script.
  f.tick();
  EXPECT_TRUE(f.pushes().empty());
  f.content().attrs.hooks.on_title_changed("Suite");
  f.tick();
  EXPECT_EQ(f.pushes(), std::vector<std::string>{push_of("\"Suite\"")});
}

TEST(TitleBarPush, without_updater_state_the_stage_is_idle_and_the_bar_32_high) {
  // With no UpdaterState managed, the stage reads as Idle. That gives "idle" in the push and the
  // 32-high bar, both from bar_height and from the current_height stored by the tick.
  TitleBarApp f(TitleBarOptions{.updater_state = false});
  f.tick();
  ASSERT_EQ(f.pushes().size(), 1u);
  EXPECT_EQ(f.pushes()[0], push_of("\"Lumivane\""));
  EXPECT_EQ(chrome::bar_height(f.handle()), 32.0);
  EXPECT_EQ(chrome::chrome_of(f.handle()).current_height, 32.0);
}

TEST(TitleBarState, snapshots_serialise_in_the_pages_key_order_with_the_stage_text) {
  // The fields are given in order: back, forward, loading, maximized, fullscreen, title, platform,
  // update. The JSON keeps that order, and Approved turns into "approved".
  chrome::ChromeSnapshot s{true, false, true, false, true, "é", "other", lumivane::updater::Stage::Approved};
  EXPECT_EQ(chrome::chrome_state_json(s),
            R"({"back":true,"forward":false,"loading":true,"maximized":false,"fullscreen":true,"title":"é","platform":"other","update":"approved"})");
  s.update = lumivane::updater::Stage::Ready;
  EXPECT_NE(chrome::chrome_state_json(s).find(R"("update":"ready")"), std::string::npos);
  // Broken UTF-8 from a page never stops the push.
  s.title = "\xc3";
  EXPECT_NO_THROW((void)chrome::chrome_state_json(s));
}

struct StageHeight {
  Stage stage;
  double height;
};
// Google Test picks this up to print a parameter in failure messages, for example "ready -> 88".
void PrintTo(const StageHeight& c, std::ostream* os) {
  *os << lumivane::updater::serialize_stage(c.stage) << " -> " << c.height;
}
class BarHeight : public ::testing::TestWithParam<StageHeight> {};
// Only Ready raises the bar to 88; Idle and Approved keep it at 32.
TEST_P(BarHeight, follows_the_stage) { EXPECT_EQ(chrome::bar_height_for(GetParam().stage), GetParam().height); }
// The stage's serialised text becomes the test-name suffix, so the instances end in idle, ready
// and approved.
INSTANTIATE_TEST_SUITE_P(Stages, BarHeight,
                         ::testing::Values(StageHeight{Stage::Idle, 32.0}, StageHeight{Stage::Ready, 88.0},
                                           StageHeight{Stage::Approved, 32.0}),
                         [](const auto& info) { return std::string(lumivane::updater::serialize_stage(info.param.stage)); });

// inner is in physical pixels and divided by scale into logical units; bar is the logical bar
// height; chrome and content are the expected logical rectangles.
struct LayoutCase {
  const char* name;
  tk::PhysicalSize inner;
  double scale;
  double bar;
  tk::LogicalRect chrome;
  tk::LogicalRect content;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
class Layout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(Layout, puts_the_bar_on_top_and_the_content_below_never_negative) {
  const auto& c = GetParam();
  auto layout = chrome::compute_layout(c.inner, c.scale, c.bar);
  EXPECT_EQ(layout.chrome, c.chrome);
  EXPECT_EQ(layout.content, c.content);
}
// Example: 1920x1200 at scale 1.5 is 1280x800 logical, so an 88 bar leaves the content 800 - 88 =
// 712. A window only 60 high keeps the full 88 bar, and the content height is clamped to 0 instead
// of -28.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(
        LayoutCase{"plain_bar", {1280, 800}, 1.0, 32, {0, 0, 1280, 32}, {0, 32, 1280, 768}},
        LayoutCase{"announcing_bar", {1280, 800}, 1.0, 88, {0, 0, 1280, 88}, {0, 88, 1280, 712}},
        LayoutCase{"announcing_bar_at_scale_1_5", {1920, 1200}, 1.5, 88, {0, 0, 1280, 88}, {0, 88, 1280, 712}},
        LayoutCase{"window_lower_than_the_announcing_bar", {900, 60}, 1.0, 88, {0, 0, 900, 88}, {0, 88, 900, 0}},
        LayoutCase{"window_lower_than_the_plain_bar", {900, 20}, 1.0, 32, {0, 0, 900, 32}, {0, 32, 900, 0}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(TitleBarLayout, a_window_lower_than_the_bar_gives_the_content_no_height) {
  TitleBarApp f;
  // Here 20 - 32 would make the content height negative. layout_web_views, called without a tick,
  // clamps it to 0 and still gives the bar its 32.
  f.window().inner = {900, 20};
  chrome::layout_web_views(*f.handle().find_window("main"));
  EXPECT_EQ(f.backend().web_view("chrome")->bounds, (tk::LogicalRect{0, 0, 900, 32}));
  EXPECT_EQ(f.content().bounds, (tk::LogicalRect{0, 32, 900, 0}));
}

TEST(TitleBarLayout, the_first_tick_relays_out_and_later_ticks_only_when_the_height_changed) {
  TitleBarApp f;
  // The bounds are scrambled before each tick to show whether that tick laid out again. The first
  // tick restores them; the second leaves the scramble because the bar height has not changed.
  f.backend().web_view("chrome")->bounds = {1, 1, 1, 1};
  f.tick();
  EXPECT_EQ(f.backend().web_view("chrome")->bounds, (tk::LogicalRect{0, 0, 1280, 32}));
  f.backend().web_view("chrome")->bounds = {1, 1, 1, 1};
  f.tick();
  EXPECT_EQ(f.backend().web_view("chrome")->bounds, (tk::LogicalRect{1, 1, 1, 1}));
}

// What each stage shows, through the watcher's tick and the main window's
// layout, with window "main" at 1280x800.
struct StageView {
  // The name is both the expected "update" text in the push and the test-name suffix.
  const char* name;
  Stage stage;
  double bar;
};
void PrintTo(const StageView& c, std::ostream* os) { *os << c.name; }
const std::vector<StageView> kStageViews = {{"idle", Stage::Idle, 32.0},
                                            {"ready", Stage::Ready, 88.0},
                                            {"approved", Stage::Approved, 32.0}};

class StageShown : public ::testing::TestWithParam<StageView> {};

TEST_P(StageShown, sets_the_bars_height_the_contents_frame_and_the_pushed_update) {
  const StageView& c = GetParam();
  TitleBarApp f;
  f.set_stage(c.stage);
  // Confirms that set_stage really yields this stage through current_stage before the layout is
  // judged.
  ASSERT_EQ(lumivane::updater::current_stage(f.updater()), c.stage);
  f.tick();
  EXPECT_EQ(f.backend().web_view("chrome")->bounds, (tk::LogicalRect{0, 0, 1280, c.bar}));
  // The content starts under the bar and takes the rest of the height; for Ready that is 800 - 88
  // = 712.
  EXPECT_EQ(f.content().bounds, (tk::LogicalRect{0, c.bar, 1280, 800 - c.bar}));
  ASSERT_EQ(f.pushes().size(), 1u);
  EXPECT_EQ(f.pushes()[0], push_of("\"Lumivane\"", kNoFlags, c.name));

  // The main window's own relayout (a resize) keeps the stage's height.
  f.window().inner = {1000, 600};
  // After a resize to 1000x600, a relayout outside any tick still uses the stage's height; for
  // Ready the content gets 0, 88, 1000, 512.
  chrome::layout_web_views(*f.handle().find_window("main"));
  EXPECT_EQ(f.backend().web_view("chrome")->bounds, (tk::LogicalRect{0, 0, 1000, c.bar}));
  EXPECT_EQ(f.content().bounds, (tk::LogicalRect{0, c.bar, 1000, 600 - c.bar}));
}

INSTANTIATE_TEST_SUITE_P(Stages, StageShown, ::testing::ValuesIn(kStageViews),
                         [](const ::testing::TestParamInfo<StageView>& info) { return std::string(info.param.name); });

TEST(TitleBarLayout, each_stage_change_is_laid_out_and_pushed_at_the_next_tick) {
  TitleBarApp f;
  f.tick();
  // The sequence covers all six ordered changes between the three stages. Idle to Approved and
  // back keep the 32 height but still push once, because the update text differs. After step i
  // there are i + 2 scripts, counting the first tick's.
  const std::vector<StageView> sequence = {kStageViews[1], kStageViews[2], kStageViews[1], kStageViews[0],
                                           kStageViews[2], kStageViews[0]};
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const StageView& c = sequence[i];
    SCOPED_TRACE(std::to_string(i) + ": " + c.name);
    f.set_stage(c.stage);
    f.tick();
    EXPECT_EQ(f.backend().web_view("chrome")->bounds, (tk::LogicalRect{0, 0, 1280, c.bar}));
    EXPECT_EQ(f.content().bounds, (tk::LogicalRect{0, c.bar, 1280, 800 - c.bar}));
    ASSERT_EQ(f.pushes().size(), i + 2);
    EXPECT_EQ(f.pushes().back(), push_of("\"Lumivane\"", kNoFlags, c.name));
  }
}

TEST(TitleBarWatcher, sleeps_250_ms_per_tick_and_ends_when_the_loop_is_gone) {
  TitleBarApp f;
  std::vector<std::chrono::milliseconds> sleeps;
  std::atomic<int> ticks{0};
  std::thread watcher([&] {
    // The sleep is a callback, so the test records each delay instead of waiting. After the third
    // call ends the loop, watch_bar_height must return without sleeping again, or the join below
    // would hang and more than three sleeps would be recorded.
    chrome::watch_bar_height(f.handle(), [&](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      // The test's loop pumps what the ticks post; the third sleep ends the loop.
      if (++ticks == 3) f.backend().end_loop();
    });
  });
  watcher.join();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250))));
}

}  // namespace
