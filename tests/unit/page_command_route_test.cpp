// A page's call of a service command, through the bridge, the built-in
// capability and the service, as the program composes them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "config/capability.hpp"
#include "recording_opener.hpp"
#include "toolkit/services.hpp"

namespace {

struct RouteCase {
  const char* name;
  const char* web_view;
  const char* origin;
  const char* command;
  const char* url;
  bool opened;
  const char* answer;  // the start of the rejection text, or "" for an answer
};

class PageCommandRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PageCommandRoute, reaches_the_service_only_where_the_capability_grants_it) {
  const RouteCase& c = GetParam();
  std::vector<std::string> opened;
  const bool fails = false;
  std::vector<std::unique_ptr<tk::Plugin>> services;
  services.push_back(std::make_unique<tk::ShellCommandService>());
  services.push_back(lumivane::testing::recording_opener(opened, fails, "pas de navigateur"));
  auto context = lumivane::testing::minimal_context();
  context.access = lumivane::config::build_access_rules();
  context.config.services["shell"] = nlohmann::json{{"open", false}};
  lumivane::testing::AppFixture f(std::move(context), std::move(services));
  f.start();

  const std::string args = nlohmann::json{{"url", c.url}, {"path", c.url}}.dump();
  auto answer = f.backend().invoke(c.web_view, c.command, args, c.origin);
  ASSERT_TRUE(answer.has_value()) << c.name;
  EXPECT_EQ(opened.empty(), !c.opened) << c.name;
  if (std::string(c.answer).empty()) {
    EXPECT_TRUE(answer->ok) << c.name << ": " << answer->payload;
  } else {
    EXPECT_FALSE(answer->ok) << c.name;
    EXPECT_EQ(answer->payload.rfind(c.answer, 0), 0u) << c.name << ": " << answer->payload;
  }
}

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
                  "plugin:window|set_title", "x", false, "Command plugin:window|set_title not allowed by ACL"}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
