/*
 * Exercises application setup through AppFixture and its in-memory backend: one window holding a
 * title-bar web view labelled chrome and a content web view labelled main. It covers their layout,
 * attributes, init scripts, pages and focus, the states setup registers, how platform failures end
 * the start, and the second-instance handler. Each test arms backend fields before f.start(),
 * which runs setup, then reads what the backend recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.hpp"
#include "lib/deep_link.hpp"
#include "lib/setup.hpp"
#include "auth/auth_state.hpp"
#include "navigation/nav_script.hpp"
#include "updater/updater_state.hpp"

using lumivane::testing::AppFixture;
using lumivane::testing::minimal_context;

namespace {

// One layout case: the scale factor and physical inner size the backend reports, and the logical
// bounds expected for the title bar and the content.
struct Geometry {
  const char* name;
  double scale;
  tk::PhysicalSize inner;
  tk::LogicalRect chrome;
  tk::LogicalRect content;
};
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

class SetupGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(SetupGeometry, lays_out_the_title_bar_above_the_content) {
  const auto& g = GetParam();
  AppFixture f;
  // Both are set before start so that setup sees them when it lays out the web views.
  f.backend().next_scale_factor = g.scale;
  f.backend().next_inner_size = g.inner;
  f.start();
  ASSERT_NE(f.backend().web_view("chrome"), nullptr);
  ASSERT_NE(f.backend().web_view("main"), nullptr);
  EXPECT_EQ(f.backend().web_view("chrome")->bounds, g.chrome);
  EXPECT_EQ(f.backend().web_view("main")->bounds, g.content);
}

// At scale 1.5, 1920x1200 physical is 1280x800 logical: the bar takes 32 at the top and the
// content gets 800 - 32 = 768 from y 32. At scale 2, 1000x60 is 500x30 logical; 30 - 32 would be
// negative, so the content height is 0 while the bar keeps its 32.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupGeometry,
    ::testing::Values(Geometry{"scale_1_5", 1.5, {1920, 1200}, {0, 0, 1280, 32}, {0, 32, 1280, 768}},
                      Geometry{"scale_1", 1.0, {1280, 800}, {0, 0, 1280, 32}, {0, 32, 1280, 768}},
                      // A window lower than the bar never gives the content a negative height.
                      Geometry{"lower_than_the_bar", 1.0, {900, 20}, {0, 0, 900, 32}, {0, 32, 900, 0}},
                      Geometry{"lower_than_the_bar_at_scale_2", 2.0, {1000, 60}, {0, 0, 500, 32}, {0, 32, 500, 0}}),
    [](const ::testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

// The definition's decorations flag is overridden: the window comes out undecorated with the
// product title and asks the backend to round its corners exactly once.
TEST(Setup, builds_an_undecorated_window_even_when_the_definition_asks_for_decorations) {
  auto ctx = minimal_context();
  ctx.config.windows[0].decorations = true;
  AppFixture f(std::move(ctx));
  f.start();
  auto* w = f.backend().window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->attrs.decorations);
  EXPECT_EQ(w->attrs.title, "Lumivane");
  EXPECT_EQ(w->round_corner_requests, 1);
}

// A user agent set in the definition gives way to the product token with its version.
TEST(Setup, content_user_agent_is_the_product_token_even_when_the_definition_sets_one) {
  auto ctx = minimal_context();
  ctx.config.windows[0].user_agent = "Mozilla/5.0 Something";
  AppFixture f(std::move(ctx));
  f.start();
  auto* content = f.backend().web_view("main");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->attrs.user_agent, "LumivaneDesktop/1.1.0");
  // The title bar keeps the engine's own.
  EXPECT_FALSE(f.backend().web_view("chrome")->attrs.user_agent.has_value());
}

// The content view gets exactly two init scripts in this order: the target origin, then the
// navigation script, both limited to the main frame.
TEST(Setup, content_gets_the_target_script_then_the_navigation_script_in_the_main_frame_only) {
  AppFixture f;
  f.start();
  auto* content = f.backend().web_view("main");
  ASSERT_NE(content, nullptr);
  ASSERT_EQ(content->attrs.init_scripts.size(), 2u);
  EXPECT_EQ(content->attrs.init_scripts[0].source, "window.__LUMIVANE_TARGET__=\"https://app.lumivane.example\";");
  // The navigation script with every platform placeholder written "other",
  // spelled out here rather than asked of the code under test.
  std::string expected_nav(lumivane::navigation::NAV_SCRIPT);
  // Each hit becomes "other", and the search resumes at the same offset, which works because the
  // replacement holds no placeholder; 21 is the placeholder's length.
  for (auto at = expected_nav.find("__LUMIVANE_PLATFORM__"); at != std::string::npos;
       at = expected_nav.find("__LUMIVANE_PLATFORM__", at)) {
    expected_nav.replace(at, 21, "other");
  }
  EXPECT_EQ(content->attrs.init_scripts[1].source, expected_nav);
  EXPECT_TRUE(content->attrs.init_scripts[0].main_frame_only);
  EXPECT_TRUE(content->attrs.init_scripts[1].main_frame_only);
  EXPECT_TRUE(f.backend().web_view("chrome")->attrs.init_scripts.empty());
}

// The chrome view is added first and built without focus, and the content view ends up focused.
TEST(Setup, title_bar_is_added_first_unfocused_and_the_content_has_the_focus_afterwards) {
  AppFixture f;
  f.start();
  auto order = f.backend().web_view_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(f.backend().web_view(order[0])->attrs.label, "chrome");
  EXPECT_EQ(f.backend().web_view(order[1])->attrs.label, "main");
  EXPECT_FALSE(f.backend().web_view("chrome")->attrs.focus);
  EXPECT_FALSE(f.backend().web_view("chrome")->focused);
  EXPECT_TRUE(f.backend().web_view("main")->focused);
}

TEST(Setup, title_bar_composites_without_hardware_acceleration_and_the_content_keeps_the_default) {
  AppFixture f;
  f.start();
  EXPECT_FALSE(f.backend().web_view("chrome")->attrs.hardware_acceleration);
  EXPECT_TRUE(f.backend().web_view("main")->attrs.hardware_acceleration);
}

// The title bar loads its own custom-scheme page; the content loads the start page with swipe
// navigation on.
TEST(Setup, web_views_load_the_title_bar_page_and_the_start_page) {
  AppFixture f;
  f.start();
  EXPECT_EQ(f.backend().web_view("chrome")->url, "lumivane-chrome://localhost/");
  EXPECT_EQ(f.backend().web_view("main")->url, "webshell://localhost/index.html");
  EXPECT_TRUE(f.backend().web_view("main")->swipe);
}

TEST(Setup, starts_the_probe_on_the_content_web_view) {
  AppFixture f;
  f.start();
  f.backend().pump();
  // A first pump evaluates nothing in main, because the probe has no verdict until let_probe_cycle
  // lets it run.
  EXPECT_TRUE(f.backend().evaluated_scripts("main").empty()) << "the probe has had no verdict yet";
  f.let_probe_cycle();
  ASSERT_TRUE(f.backend().pump_until([&] { return !f.backend().evaluated_scripts("main").empty(); }));
  // The offline hook is evaluated in main exactly once, and none of chrome's evaluated scripts
  // mention it.
  EXPECT_EQ(f.backend().evaluated_scripts("main"),
            std::vector<std::string>{"window.__lumivaneOffline && window.__lumivaneOffline()"});
  for (const auto& script : f.backend().evaluated_scripts("chrome")) {
    EXPECT_EQ(script.find("__lumivaneOffline"), std::string::npos) << script;
  }
}

TEST(Setup, registers_empty_sign_in_and_updater_states) {
  AppFixture f;
  f.start();
  EXPECT_NE(f.app().state<lumivane::auth::AuthState>(), nullptr);
  EXPECT_FALSE(f.app().state<lumivane::auth::AuthState>()->pending.has_value());
  auto* updater = f.app().state<lumivane::updater::UpdaterState>();
  ASSERT_NE(updater, nullptr);
  // Setup registers both states empty: no pending sign-in and every updater flag off.
  EXPECT_FALSE(updater->postponed || updater->closing || updater->ready || updater->install_now);
}

// Unsupported corner rounding and a failing final focus are tolerated: start returns normally and
// the content view exists.
TEST(Setup, a_failing_corner_request_or_final_focus_leaves_the_start_successful) {
  AppFixture f;
  f.backend().round_corners_supported = false;
  f.backend().fail_focus_web_view = true;
  f.start();  // a setup error would be a fatal stop
  EXPECT_NE(f.backend().web_view("main"), nullptr);
}

// A failure case names the backend flag to arm before start.
struct Failure {
  const char* name;
  void (*arm)(tk::testing::MemoryBackend&);
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class SetupFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(SetupFailure, a_platform_failure_ends_the_start_with_its_text) {
  // The threadsafe style re-runs the test binary for the death-test child rather than forking the
  // current process, so threads in the parent cannot leave the child stuck.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each armed failure must end the process with kFatalExitCode and print the setup failure
  // prefix.
  EXPECT_EXIT(
      {
        AppFixture f;
        GetParam().arm(f.backend());
        f.start();
      },
      ::testing::ExitedWithCode(tk::kFatalExitCode), "Failed to setup app: ");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFailure,
    ::testing::Values(Failure{"window", [](tk::testing::MemoryBackend& b) { b.fail_create_window = true; }},
                      Failure{"scale", [](tk::testing::MemoryBackend& b) { b.fail_scale_factor = true; }},
                      Failure{"size", [](tk::testing::MemoryBackend& b) { b.fail_inner_size = true; }},
                      Failure{"web_view", [](tk::testing::MemoryBackend& b) { b.fail_add_web_view = true; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Relabelling the only window definition leaves no "main" entry, and setup stops fatally with a
// message naming the missing window.
TEST(Setup, a_configuration_without_a_main_window_stops_before_any_window_exists) {
  auto ctx = minimal_context();
  ctx.config.windows[0].label = "other";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AppFixture f(std::move(ctx));
        f.start();
      },
      ::testing::ExitedWithCode(tk::kFatalExitCode), "fenêtre \"main\" absente de ");
}

TEST(TargetScript, carries_the_origin_as_a_json_string) {
  EXPECT_EQ(lumivane::lib::target_script("https://a.example"), "window.__LUMIVANE_TARGET__=\"https://a.example\";");
  // The origin is embedded as a JSON string, so a quote becomes backslash-quote and a backslash
  // becomes two backslashes.
  EXPECT_EQ(lumivane::lib::target_script("x\"y\\"), "window.__LUMIVANE_TARGET__=\"x\\\"y\\\\\";");
}

TEST(NavigationScript, every_platform_placeholder_is_replaced) {
  const std::string script = "// __LUMIVANE_PLATFORM__\nif (p === '__LUMIVANE_PLATFORM__') {}";
  const std::string out = lumivane::navigation::with_platform(script, "other");
  EXPECT_EQ(out, "// other\nif (p === 'other') {}");
  EXPECT_EQ(out.find("__LUMIVANE_PLATFORM__"), std::string::npos);
}

// From a minimized main window, the handler calls unminimize, show and focus in that order, and
// the window is no longer minimized.
TEST(SecondInstance, brings_the_main_window_forward_in_order) {
  AppFixture f;
  f.start();
  auto* w = f.backend().window("main");
  ASSERT_NE(w, nullptr);
  w->minimized = true;
  w->operations.clear();
  lumivane::lib::on_second_instance(f.app(), {"/usr/bin/lumivane-desktop"}, "/");
  EXPECT_EQ(w->operations, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_FALSE(w->minimized);
}

// Even with a deep link among the arguments, the handler neither touches the other existing window
// nor creates one when main is absent.
TEST(SecondInstance, before_the_main_window_exists_no_other_window_is_touched_and_none_is_made) {
  AppFixture f;  // not started: setup has not built the main window yet
  tk::WindowBuilder other;
  other.attributes.label = "mise-a-jour";
  ASSERT_TRUE(f.app().build_window(other).ok());
  auto* details = f.backend().window("mise-a-jour");
  ASSERT_NE(details, nullptr);
  details->minimized = true;
  details->operations.clear();

  lumivane::lib::on_second_instance(f.app(), {"/usr/bin/lumivane-desktop", "lumivane://auth?code=a&state=b"}, "/");
  EXPECT_TRUE(details->operations.empty());
  EXPECT_TRUE(details->minimized);
  std::vector<std::string> labels;
  for (const auto& w : f.app().windows()) labels.push_back(w.label());
  EXPECT_EQ(labels, std::vector<std::string>{"mise-a-jour"});

  // Setup, coming later, still builds the main window.
  f.start();
  EXPECT_NE(f.backend().window("main"), nullptr);
}

}  // namespace
