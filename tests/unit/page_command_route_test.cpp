// A page's call of a service command, through the bridge, the built-in
// capability and the service, as the program composes them.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "program_services.hpp"
#include "config/capability.hpp"
#include "log_capture.hpp"
#include "recording_opener.hpp"
#include "toolkit/services.hpp"

namespace {

// One page call: the web view and top-frame origin it comes from, the command, and the outcome
// expected at the launcher and in the answer.
struct RouteCase {
  const char* name;
  const char* web_view;
  const char* origin;
  const char* command;
  // Sent both as "url" and as "path", so one case serves commands that read either member.
  const char* url;
  // Whether the launcher must have received an address.
  bool opened;
  // Only the start of the rejection is compared, because service texts may carry more after it.
  const char* answer;  // the start of the rejection text, or "" for an answer
  // A failing case shows its name, not its bytes.
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

using lumivane::testing::program_services_fixture;

class PageCommandRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PageCommandRoute, reaches_the_service_only_where_the_capability_grants_it) {
  const RouteCase& c = GetParam();
  std::vector<std::string> opened;
  // Builds the program's services around a recording opener that appends to opened.
  auto f = program_services_fixture(opened);

  const std::string args = nlohmann::json{{"url", c.url}, {"path", c.url}}.dump();
  auto answer = f->backend().invoke(c.web_view, c.command, args, c.origin);
  ASSERT_TRUE(answer.has_value()) << c.name;
  // The launcher is reached exactly when the case expects it, whatever the answer says.
  EXPECT_EQ(opened.empty(), !c.opened) << c.name;
  if (std::string(c.answer).empty()) {
    EXPECT_TRUE(answer->ok) << c.name << ": " << answer->payload;
  } else {
    EXPECT_FALSE(answer->ok) << c.name;
    // rfind at position 0 returns 0 only when the payload begins with the expected text, which
    // makes this a starts-with test.
    EXPECT_EQ(answer->payload.rfind(c.answer, 0), 0u) << c.name << ": " << answer->payload;
  }
}

// Cases in groups. Granted origins (https subdomains and local schemes) reach the service, while
// another site, plain http and the bare domain are refused by the access rules. A granted call can
// still be refused by the service's own scope or setting. Granted keys with no service answer "not
// implemented" and ungranted keys "not allowed by ACL". The last case shows the same granted key
// refused from an outside origin, so a grant depends on the origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageCommandRoute,
    ::testing::Values(
        RouteCase{"hosted_page_opens_another_site", "main", "https://app.lumivane.example/projets?x=1",
                  "plugin:opener|open_url", "https://news.example/a", true, ""},
        RouteCase{"subdomain_of_the_maker_opens_another_site", "main", "https://help.lumivane.example/",
                  "plugin:opener|open_url", "https://news.example/a", true, ""},
        RouteCase{"title_bar_page_is_a_local_origin", "chrome", "lumivane-chrome://localhost/",
                  "plugin:opener|open_url", "https://news.example/a", true, ""},
        RouteCase{"start_page_is_a_local_origin", "main", "webshell://localhost/index.html",
                  "plugin:opener|open_url", "mailto:a@b.example", true, ""},
        RouteCase{"allowed_outside_site_is_refused", "main", "https://payments.example/checkout",
                  "plugin:opener|open_url", "https://news.example/a", false,
                  "Command plugin:opener|open_url not allowed by ACL"},
        RouteCase{"plain_http_of_the_hosted_app_is_refused", "main", "http://app.lumivane.example/",
                  "plugin:opener|open_url", "https://news.example/a", false,
                  "Command plugin:opener|open_url not allowed by ACL"},
        RouteCase{"bare_maker_domain_is_refused", "main", "https://lumivane.example/", "plugin:opener|open_url",
                  "https://news.example/a", false, "Command plugin:opener|open_url not allowed by ACL"},
        RouteCase{"scope_refuses_sms", "main", "https://app.lumivane.example/", "plugin:opener|open_url",
                  "sms:+33123", false, "Not allowed to open url"},
        RouteCase{"shell_open_is_granted_and_refused_by_its_setting", "main", "https://app.lumivane.example/",
                  "plugin:shell|open", "https://news.example/a", false, "Not allowed to open"},
        RouteCase{"window_setter_is_refused", "main", "https://app.lumivane.example/",
                  "plugin:window|set_title", "x", false, "Command plugin:window|set_title not allowed by ACL"},
        // Granted keys of areas that no registered service carries.
        RouteCase{"granted_window_query_is_not_implemented", "main", "https://app.lumivane.example/",
                  "plugin:window|title", "x", false, "Command plugin:window|title not implemented"},
        RouteCase{"granted_event_listen_is_not_implemented", "main", "https://help.lumivane.example/",
                  "plugin:event|listen", "x", false, "Command plugin:event|listen not implemented"},
        RouteCase{"granted_app_version_is_not_implemented_for_the_title_bar", "chrome", "lumivane-chrome://localhost/",
                  "plugin:app|version", "x", false, "Command plugin:app|version not implemented"},
        RouteCase{"granted_webview_size_is_not_implemented", "main", "webshell://localhost/index.html",
                  "plugin:webview|webview_size", "x", false, "Command plugin:webview|webview_size not implemented"},
        RouteCase{"granted_opener_reveal_is_not_implemented", "main", "https://app.lumivane.example/",
                  "plugin:opener|reveal_item_in_dir", "/tmp", false,
                  "Command plugin:opener|reveal_item_in_dir not implemented"},
        RouteCase{"ungranted_deep_link_command_is_refused", "main", "https://app.lumivane.example/",
                  "plugin:deep-link|get_current", "x", false,
                  "Command plugin:deep-link|get_current not allowed by ACL"},
        RouteCase{"granted_query_from_an_allowed_outside_site_is_refused", "main", "https://payments.example/",
                  "plugin:window|title", "x", false, "Command plugin:window|title not allowed by ACL"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// The path holds a line break, text shaped like a log-line prefix, a carriage return, an escape
// sequence and 100000 more characters. All of it must land on one cleaned and shortened log line.
TEST(PageCommandLog, a_refused_shell_open_logs_the_pages_text_on_one_line_cleaned_and_cut) {
  lumivane::testing::LogCapture log;
  std::vector<std::string> opened;
  auto f = program_services_fixture(opened);
  const std::string path =
      "https://news.example/\n[2030-01-01][00:00:00][ERROR][lumivane_desktop_lib::auth] forged\r\x1b[2J" +
      std::string(100000, 'x');
  auto answer = f->backend().invoke("main", "plugin:shell|open", nlohmann::json{{"path", path}}.dump(),
                                    "https://app.lumivane.example/");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // Only lines under the shell target, so other components' logging cannot change the count.
  const auto lines = log.lines("toolkit::shell");
  ASSERT_EQ(lines.size(), 1u);
  // The whole line must equal a fixed prefix followed by the cleaned path, as tk::log::untrusted
  // produces it.
  EXPECT_EQ(lines[0], "[WARN][toolkit::shell] open refused by the shell's open setting: " + tk::log::untrusted(path));
  // The line break became "?", which keeps the forged prefix inside this line instead of starting
  // a new one.
  EXPECT_TRUE(lines[0].find("https://news.example/?[2030-01-01]") != std::string::npos) << lines[0];
  // Shorter than the cap plus room for the prefix, so the 100000 trailing characters were cut.
  EXPECT_LT(lines[0].size(), tk::log::kUntrustedMax + 100);
  // The carriage return must appear nowhere in the captured output, not only in this line.
  EXPECT_EQ(log.text().find("forged\r"), std::string::npos);
  // A refused open never reaches the launcher.
  EXPECT_TRUE(opened.empty());
}

}  // namespace
