// The application commands of the title bar, called through the page bridge.

#include <gtest/gtest.h>

#include <functional>

#include "log_capture.hpp"
#include "title_bar_fixture.hpp"

using lumivane::testing::TargetLogCapture;
using lumivane::testing::TitleBarApp;
using lumivane::testing::TitleBarOptions;

namespace {

// Pairs a command name with a check on the fixture's recorded state after that command. Each check
// reads only window "main" or its content web view, so a command that acted on any other window
// fails its check.
struct WindowCommand {
  const char* command;
  std::function<bool(TitleBarApp&)> acted;  // on window "main" or its content
};

// Builds a new list on every call, seven commands in all. The checks are exact: a drag must record
// exactly one request, back or forward exactly one history step, and close is proven by window
// "main" no longer being found through the handle.
std::vector<WindowCommand> window_commands() {
  return {
      {"chrome_minimize", [](TitleBarApp& f) { return f.window().minimized; }},
      {"chrome_toggle_maximize", [](TitleBarApp& f) { return f.window().maximized; }},
      {"chrome_start_drag", [](TitleBarApp& f) { return f.window().drag_requests == 1; }},
      {"chrome_close", [](TitleBarApp& f) { return !f.handle().find_window("main").has_value(); }},
      {"chrome_back", [](TitleBarApp& f) { return f.content().history_operations == std::vector<std::string>{"back"}; }},
      {"chrome_forward", [](TitleBarApp& f) { return f.content().history_operations == std::vector<std::string>{"forward"}; }},
      {"chrome_reload", [](TitleBarApp& f) { return f.content().reloads == 1; }},
  };
}

// The parameter is the label of the web view the command is invoked from.
class ChromeCommand : public ::testing::TestWithParam<std::string> {};

// Each command gets a new fixture, so that the state a command leaves behind, such as a closed
// "main", cannot affect the next command. The arguments name window "mise-a-jour", yet the check
// still looks at "main". That window must then show no minimize, maximize or drag.
TEST_P(ChromeCommand, acts_on_window_main_from_any_web_view_whatever_the_arguments_and_answers_null) {
  for (const auto& c : window_commands()) {
    TitleBarApp f;
    // Arguments that name another window or web view change nothing.
    auto answer = f.backend().invoke(GetParam(), c.command, R"({"label":"mise-a-jour","window":"mise-a-jour"})");
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_TRUE(answer->ok) << c.command;
    EXPECT_EQ(answer->payload, "null") << c.command;
    EXPECT_TRUE(c.acted(f)) << c.command << " from " << GetParam();
    // Window "mise-a-jour" must exist in the fixture for the last check to mean anything.
    auto* other = f.backend().window("mise-a-jour");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->minimized || other->maximized || other->drag_requests > 0) << c.command;
  }
}

// Three callers: the chrome view, "main" and "mise-a-jour". The name generator turns "mise-a-jour"
// into "details" because test names cannot hold hyphens.
INSTANTIATE_TEST_SUITE_P(Callers, ChromeCommand, ::testing::Values("chrome", "main", "mise-a-jour"),
                         [](const auto& info) { return info.param == "mise-a-jour" ? std::string("details") : info.param; });

// With "main" destroyed, each of the eight commands, chrome_ready included, still answers ok with
// "null" rather than an error. The last check shows that no command falls back to acting on the
// calling window instead.
TEST(ChromeCommands, every_chrome_command_answers_null_when_window_main_is_gone) {
  TitleBarApp f;
  ASSERT_TRUE(f.handle().find_window("main")->destroy().ok());
  for (const char* name : {"chrome_back", "chrome_forward", "chrome_reload", "chrome_minimize", "chrome_toggle_maximize",
                           "chrome_close", "chrome_start_drag", "chrome_ready"}) {
    auto answer = f.backend().invoke("mise-a-jour", name);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_TRUE(answer->ok) << name;
    EXPECT_EQ(answer->payload, "null") << name;
  }
  EXPECT_FALSE(f.backend().window("mise-a-jour")->minimized);
}

// Operations are cleared first so that only the two toggles are recorded. The expected order,
// maximize then unmaximize, shows that the second call reads the current state rather than
// repeating the first call.
TEST(ChromeCommands, toggle_maximize_restores_a_maximized_window_and_maximizes_a_normal_one) {
  TitleBarApp f;
  f.window().operations.clear();
  ASSERT_TRUE(f.backend().invoke("chrome", "chrome_toggle_maximize").has_value());
  EXPECT_TRUE(f.window().maximized);
  ASSERT_TRUE(f.backend().invoke("chrome", "chrome_toggle_maximize").has_value());
  EXPECT_FALSE(f.window().maximized);
  EXPECT_EQ(f.window().operations, (std::vector<std::string>{"maximize", "unmaximize"}));
}

// The keyboard focus is put on the chrome view first, so the content gaining focus can only come
// from the reload.
TEST(ChromeCommands, navigation_buttons_give_the_keyboard_back_to_the_content) {
  TitleBarApp f;
  ASSERT_TRUE(f.backend().focus_web_view(*f.backend().web_view_id("chrome")).ok());
  ASSERT_TRUE(f.backend().invoke("chrome", "chrome_reload").has_value());
  EXPECT_TRUE(f.content().focused);
  EXPECT_FALSE(f.backend().web_view("chrome")->focused);
}

// The backend flag makes every history operation fail. The answer is still "null", and each
// failure becomes one WARN line under the platform target. That line holds the action's name
// (Back, Forward, Reload) and the backend's error text, in call order.
TEST(ChromeCommands, a_native_navigation_failure_is_logged_with_the_actions_name) {
  TargetLogCapture log("lumivane_desktop_lib::platform");
  TitleBarApp f;
  f.backend().fail_history_navigation = true;
  for (const char* name : {"chrome_back", "chrome_forward", "chrome_reload"}) {
    auto answer = f.backend().invoke("chrome", name);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, "null");
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[WARN][lumivane_desktop_lib::platform] navigation native refusée (Back): back refused",
                             "[WARN][lumivane_desktop_lib::platform] navigation native refusée (Forward): forward refused",
                             "[WARN][lumivane_desktop_lib::platform] navigation native refusée (Reload): reload refused"}));
}

// Without a content web view, reload answers "null" and the captured log stays empty, so a missing
// content view is not treated as a navigation failure.
TEST(ChromeCommands, navigation_without_a_content_web_view_does_nothing_and_logs_nothing) {
  TargetLogCapture log("lumivane_desktop_lib::platform");
  TitleBarApp f(TitleBarOptions{.content_view = false});
  auto answer = f.backend().invoke("chrome", "chrome_reload");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->payload, "null");
  EXPECT_TRUE(log.lines().empty());
}

// Command names match byte for byte. A different case, a leading or trailing blank or newline, a
// cut-short name or an extra letter is each rejected with ok false and "Command <name> not found".
// None of them touches the window.
TEST(Dispatcher, names_that_differ_in_case_or_by_a_blank_are_no_commands) {
  TitleBarApp f;
  f.window().operations.clear();
  for (std::string name : {"Chrome_back", "CHROME_CLOSE", "chrome_back ", " chrome_back", "chrome_back\n", "chrome_",
                           "chrome_backx", "update_stage ", "Update_stage", "update_", "chrome_toggle_maximiz"}) {
    auto answer = f.backend().invoke("chrome", name);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->payload, "Command " + name + " not found");
  }
  EXPECT_FALSE(f.window().minimized);
  EXPECT_TRUE(f.window().operations.empty());
}

// This only shows that each name reaches a handler. The ok flag and the payload of the update
// manager's answer are not checked here.
TEST(Dispatcher, the_eight_update_commands_go_to_the_update_manager) {
  TitleBarApp f;
  for (const char* name : {"update_stage", "update_approve", "update_postpone", "update_version", "update_unapprove",
                           "update_install_now", "update_open_details", "update_close_details"}) {
    auto answer = f.backend().invoke("chrome", name);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_NE(answer->payload, std::string("Command ") + name + " not found");
  }
}

}  // namespace
