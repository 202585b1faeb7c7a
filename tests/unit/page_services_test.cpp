/*
 * Tests the two page-facing services, the system opener and the shell command service, by calling
 * their invoke_command entry as the toolkit does once its access rules let a call through. The
 * PageServices fixture builds an application on the in-memory backend with both plugins. Its
 * opener launches through a recording launcher: each address handed to the desktop is appended to
 * `opened`, the launch can be made to fail, and a gate on the test's ManualClock holds opens back.
 * build must run before call, and TearDown ends the backend's loop. Further suites cover mail
 * addresses, which schemes reach the desktop, the order of the page scripts and the navigation
 * script text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "chrome/chrome_state.hpp"
#include "lib/setup.hpp"
#include "lumivane/deployment.hpp"
#include "navigation/nav_script.hpp"
#include "config/capability.hpp"
#include "config/context.hpp"
#include "log_capture.hpp"
#include "mail_rows.hpp"
#include "recording_opener.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

using lumivane::testing::LogCapture;

// What the responder received: answered stays false if the command never replied, and value holds
// either the result or the error text.
struct Answer {
  bool answered = false;
  bool ok = false;
  nlohmann::json value;
};

// An application with the shell and opener services, the built-in capability
// and the given "shell" settings.
class PageServices : public ::testing::Test {
 protected:
  // With the defaults, "shell" carries {"open": false}; nullopt leaves the "shell" entry out of
  // the configuration, and opener_scope_admits_all adds a global "opener" scope admitting any url.
  // A failed ASSERT returns early and leaves app_ empty.
  void build(std::optional<nlohmann::json> shell_settings = nlohmann::json{{"open", false}},
             bool opener_scope_admits_all = false) {
    // Only a raw pointer is kept because the builder takes ownership of the backend; it stays
    // usable while the application built from it lives.
    auto backend = tk::testing::make_memory_backend();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    ASSERT_TRUE(builder.add_plugin(std::make_unique<tk::ShellCommandService>()).ok());
    // The launcher gets `opened`, `launcher_fails` and `clock` by name, so setting launcher_fails
    // after build still makes the next launch fail; "pas de navigateur" is the failing launcher's
    // error text, which a test looks for in the page's answer.
    ASSERT_TRUE(builder.add_plugin(lumivane::testing::recording_opener(opened, launcher_fails, "pas de navigateur", clock)).ok());
    auto context = lumivane::testing::minimal_context();
    context.access = lumivane::config::build_access_rules();
    // Widens only the opener's scope, so a test can show that the scheme check refuses on its own.
    if (opener_scope_admits_all) context.access.global_scopes["opener"].allow = {{{"url", "*"}}};
    if (shell_settings) context.config.services["shell"] = *shell_settings;
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app.ok()) << app.error().message;
    // emplace replaces any application from an earlier build, which the settings loop relies on.
    app_.emplace(std::move(*app));
  }
  void TearDown() override {
    // Guarded so that a test that never built, or whose build failed, ends without touching the
    // backend.
    if (backend_) backend_->end_loop();
  }

  // Calls the service's command as the toolkit does once the rules allowed it.
  template <class Service>
  std::pair<bool, Answer> call(const std::string& command, nlohmann::json args) {
    // The answer is copied out when call returns, so only a reply given during invoke_command
    // shows; answered=false then means no reply at all.
    auto answer = std::make_shared<Answer>();
    tk::InvokeRequest request;
    // The request carries the full prefixed command name, while invoke_command receives the bare
    // name.
    request.command = "plugin:x|" + command;
    request.args = std::move(args);
    request.web_view_label = "main";
    request.window_label = "main";
    request.origin = "https://app.lumivane.example/";
    tk::InvokeResponder responder([answer](bool ok, nlohmann::json v) {
      answer->answered = true;
      answer->ok = ok;
      answer->value = std::move(v);
    });
    auto handle = app_->handle();
    // took is false when the service does not implement the command and leaves it to the toolkit.
    bool took = handle.plugin<Service>()->invoke_command(command, handle, request, responder);
    return {took, *answer};
  }

  std::vector<std::string> opened;
  bool launcher_fails = false;
  lumivane::testing::ManualClock clock;  // the opener's gate's
  LogCapture log;

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
};

// Every open is preceded by a passed pause, so the gate lets each address through and all four, of
// four schemes, reach the launcher in order.
TEST_F(PageServices, open_url_opens_what_the_opener_scope_admits) {
  build();
  for (const char* url : {"https://news.example/a?b#c", "http://news.example/", "mailto:a@b.example", "tel:+33123"}) {
    clock.pass_the_pause();
    auto [took, answer] = call<tk::SystemOpener>("open_url", {{"url", url}});
    EXPECT_TRUE(took);
    EXPECT_TRUE(answer.answered && answer.ok) << url;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/a?b#c", "http://news.example/",
                                              "mailto:a@b.example", "tel:+33123"}));
}

// A page cannot open the browser in a loop: one address per press of a key
// or a button, else one every few seconds.
TEST_F(PageServices, an_open_url_that_the_gate_holds_back_is_rejected_and_logged_once) {
  // The first open after build needs no pause; the second, right after it, is the one held back.
  build();
  EXPECT_TRUE(call<tk::SystemOpener>("open_url", {{"url", "https://news.example/a"}}).second.ok);
  // The trailing newline checks the log's cleaning: the expected record ends in "?" where the
  // newline was, so the address cannot start a record of its own.
  auto [took, held] = call<tk::SystemOpener>("open_url", {{"url", "https://news.example/b\n"}});
  EXPECT_TRUE(took);
  ASSERT_TRUE(held.answered);
  EXPECT_FALSE(held.ok);
  // The page's error carries the gate's refusal text, the same text the warning quotes.
  EXPECT_NE(held.value.get<std::string>().find(tk::SystemOpener::kGateRefusal), std::string::npos) << held.value;
  EXPECT_EQ(log.records(), std::vector<std::string>{"[WARN][toolkit::opener] open_url refused, " +
                                                    std::string(tk::SystemOpener::kGateRefusal) +
                                                    ": https://news.example/b?"});
  // Once the pause has passed the gate admits again; the held address "b" never reaches the
  // launcher.
  clock.pass_the_pause();
  EXPECT_TRUE(call<tk::SystemOpener>("open_url", {{"url", "https://news.example/c"}}).second.ok);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/a", "https://news.example/c"}));
}

// Each MailCase row gives an address as the page sends it and the address the launcher must
// receive.
class PageServicesMail : public PageServices, public ::testing::WithParamInterface<lumivane::testing::MailCase> {};

TEST_P(PageServicesMail, open_url_hands_a_mail_address_over_with_only_the_fields_a_mail_needs) {
  build();
  auto [took, answer] = call<tk::SystemOpener>("open_url", {{"url", GetParam().given}});
  EXPECT_TRUE(took);
  EXPECT_TRUE(answer.answered && answer.ok) << answer.value;
  EXPECT_EQ(opened, std::vector<std::string>{GetParam().handed_over});
}

// Each instance is named after its row, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Cases, PageServicesMail, ::testing::ValuesIn(lumivane::testing::mail_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal message here is exactly "Not allowed to open url <url>", with no reason after it,
// unlike the scheme check's refusal in the next test; sms is refused here though the opener itself
// hands sms addresses over (see OpenerSchemes).
TEST_F(PageServices, open_url_refuses_sms_file_and_other_schemes_with_the_forbidden_url_error) {
  build();
  for (const char* url : {"sms:+33123", "file:///etc/passwd", "javascript:alert(1)", "lumivane://auth?code=1"}) {
    auto [took, answer] = call<tk::SystemOpener>("open_url", {{"url", url}});
    EXPECT_TRUE(took);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Not allowed to open url " + std::string(url));
  }
  EXPECT_TRUE(opened.empty());
}

// Even with the scope admitting every url, these addresses are refused by the opener's own scheme
// check.
TEST_F(PageServices, open_url_refuses_other_schemes_even_where_its_scope_would_admit_them) {
  build(nlohmann::json{{"open", false}}, /*opener_scope_admits_all=*/true);
  for (const std::string url : {"webshell://localhost/index.html", "webshell://evil.example/x", "file:///etc/passwd",
                                "lumivane://auth?code=1&state=2", "not a url"}) {
    auto [took, answer] = call<tk::SystemOpener>("open_url", {{"url", url}});
    EXPECT_TRUE(took);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok) << url;
    // rfind from position 0 matches only at the start, so this checks that the message begins with
    // the prefix and a ": " reason follows.
    EXPECT_EQ(answer.value.get<std::string>().rfind("Not allowed to open url " + url + ": ", 0), 0u) << answer.value;
  }
  EXPECT_TRUE(opened.empty());
  // This open succeeds without a passed pause: none of the refused addresses counted as an open
  // for the gate. The lone "%" is handed over unchanged.
  auto [took, answer] = call<tk::SystemOpener>("open_url", {{"url", "https://shop.example/deals?off=20%"}});
  EXPECT_TRUE(answer.answered && answer.ok);
  EXPECT_EQ(opened, std::vector<std::string>{"https://shop.example/deals?off=20%"});
}

// The six shapes are an empty object, a non-string url, an array, a bare string, a wrong key and
// null; both services must take the command and answer with an error, not leave it unanswered or
// to the toolkit.
TEST_F(PageServices, malformed_arguments_are_rejected_with_an_error_and_open_nothing) {
  build();
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"url", 3}}, nlohmann::json::array({"x"}),
                                     nlohmann::json("https://news.example/"), nlohmann::json{{"href", "https://x/"}},
                                     nlohmann::json(nullptr)}) {
    auto [took, answer] = call<tk::SystemOpener>("open_url", args);
    EXPECT_TRUE(took);
    EXPECT_TRUE(answer.answered && !answer.ok) << args.dump();
    auto [shell_took, shell_answer] = call<tk::ShellCommandService>("open", args);
    EXPECT_TRUE(shell_took);
    EXPECT_TRUE(shell_answer.answered && !shell_answer.ok) << args.dump();
  }
  EXPECT_TRUE(opened.empty());
}

// launcher_fails is set after build and still reaches the launcher, and the launcher's own error
// text is passed on to the page.
TEST_F(PageServices, a_launch_failure_reaches_the_page_as_an_error) {
  build();
  launcher_fails = true;
  auto [took, answer] = call<tk::SystemOpener>("open_url", {{"url", "https://news.example/"}});
  EXPECT_TRUE(took);
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("pas de navigateur"), std::string::npos);
}

// The services take only the commands they implement; these four are reported as not taken, so the
// toolkit handles them.
TEST_F(PageServices, commands_the_services_do_not_implement_are_left_to_the_toolkit) {
  build();
  EXPECT_FALSE(call<tk::SystemOpener>("reveal_item_in_dir", {{"path", "/tmp"}}).first);
  EXPECT_FALSE(call<tk::SystemOpener>("open_path", {{"path", "/tmp"}}).first);
  EXPECT_FALSE(call<tk::ShellCommandService>("execute", {{"program", "sh"}}).first);
  EXPECT_FALSE(call<tk::ShellCommandService>("spawn", nlohmann::json::object()).first);
}

// The default build sets "open" to false: every path is refused, web addresses included, with
// exactly one warning per call, in call order.
TEST_F(PageServices, shell_open_is_refused_with_a_warning_for_every_address_when_the_setting_is_false) {
  build();
  const std::vector<std::string> paths = {"https://app.lumivane.example/x", "http://news.example/", "mailto:a@b.example",
                                          "tel:+33123", "/etc/passwd"};
  for (const auto& path : paths) {
    auto [took, answer] = call<tk::ShellCommandService>("open", {{"path", path}});
    EXPECT_TRUE(took);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok) << path;
  }
  EXPECT_TRUE(opened.empty());
  const auto records = log.records();
  ASSERT_EQ(records.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(records[i], "[WARN][toolkit::shell] open refused by the shell's open setting: " + paths[i]);
}

// Only a boolean true under "open" could let the command through; no settings, the string "true",
// the number 1 and a bare true that is not an object all keep it shut.
TEST_F(PageServices, shell_open_stays_shut_without_settings_or_with_anything_but_true) {
  for (const std::optional<nlohmann::json>& settings :
       {std::optional<nlohmann::json>{}, std::optional<nlohmann::json>{nlohmann::json{{"open", "true"}}},
        std::optional<nlohmann::json>{nlohmann::json{{"open", 1}}}, std::optional<nlohmann::json>{nlohmann::json(true)}}) {
    build(settings);
    auto [took, answer] = call<tk::ShellCommandService>("open", {{"path", "https://news.example/"}});
    EXPECT_TRUE(took);
    EXPECT_FALSE(answer.ok);
    // Ends this application's loop before the next build replaces it; the fixture's own TearDown
    // still runs afterwards on the last one.
    TearDown();
  }
}

// handed_over set means the opener must succeed and pass exactly that text to the desktop.
struct OpenerCase {
  const char* name;
  std::string url;
  std::optional<std::string> handed_over;  // what the desktop gets; nothing: refused
  // Lets gtest print a case by its name instead of dumping the struct.
  friend void PrintTo(const OpenerCase& c, std::ostream* os) { *os << c.name; }
};

class OpenerSchemes : public ::testing::TestWithParam<OpenerCase> {};

// Whoever asks (a page's command, the navigation handlers, the sign-in),
// only web, mail, telephone and SMS addresses reach the desktop's handlers.
TEST_P(OpenerSchemes, only_web_mail_telephone_and_sms_urls_reach_the_desktop) {
  const auto& c = GetParam();
  std::vector<std::string> launched;
  tk::SystemOpener opener([&launched](const std::string& url) -> tk::Status {
    launched.push_back(url);
    return {};
  });
  // Success must match whether the row expects an address to be handed over.
  auto status = opener.open_url(c.url);
  EXPECT_EQ(status.ok(), c.handed_over.has_value());
  if (c.handed_over) {
    EXPECT_EQ(launched, std::vector<std::string>{*c.handed_over});
  } else {
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(status.error().message.rfind("Not allowed to open url " + c.url + ": ", 0), 0u) << status.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenerSchemes,
    ::testing::Values(OpenerCase{"https", "https://news.example/a?b#c", "https://news.example/a?b#c"},
                      OpenerCase{"http", "http://news.example/", "http://news.example/"},
                      OpenerCase{"mail", "mailto:a@b.example", "mailto:a@b.example"},
                      OpenerCase{"telephone", "tel:+33123", "tel:+33123"},
                      OpenerCase{"sms", "sms:+33123", "sms:+33123"},
                      OpenerCase{"as_parsed", "HTTPS://News.Example:443/a/../b", "https://news.example/b"},
                      OpenerCase{"lone_percent", "https://shop.example/deals?off=20%", "https://shop.example/deals?off=20%"},
                      OpenerCase{"start_page", "webshell://localhost/index.html", std::nullopt},
                      OpenerCase{"start_page_scheme_any_host", "webshell://evil.example/x?y", std::nullopt},
                      OpenerCase{"title_bar_scheme", "lumivane-chrome://localhost/", std::nullopt},
                      OpenerCase{"deep_link", "lumivane://auth?code=1&state=2", std::nullopt},
                      OpenerCase{"file", "file:///etc/passwd", std::nullopt},
                      OpenerCase{"data", "data:text/html,x", std::nullopt},
                      OpenerCase{"javascript", "javascript:alert(1)", std::nullopt},
                      OpenerCase{"blank", "about:blank", std::nullopt},
                      OpenerCase{"websocket", "wss://news.example/", std::nullopt},
                      OpenerCase{"ftp", "ftp://news.example/", std::nullopt},
                      OpenerCase{"unparsable", "not a url", std::nullopt},
                      OpenerCase{"leading_space_is_trimmed_not_a_disguise", " webshell://x/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds the application with the shell service, then the opener, the Chrome state and the setup
// hook, runs it, and checks that each of the "main" and "chrome" web views carries exactly two
// platform scripts in that plugin order. A click bubbles to document.body before it reaches
// window, so the shell's body listener runs before the opener's window listener.
TEST(PageScripts, the_shell_body_listener_comes_before_the_opener_window_listener_then_the_application_scripts) {
  // The composition's own order: shell service third, opener fourth.
  auto backend = tk::testing::make_memory_backend();
  auto* memory = backend.get();
  tk::AppBuilder builder(std::move(backend));
  ASSERT_TRUE(builder.add_plugin(std::make_unique<tk::ShellCommandService>()).ok());
  ASSERT_TRUE(builder.add_plugin(std::make_unique<tk::SystemOpener>()).ok());
  builder.manage_state(lumivane::chrome::Chrome{});
  builder.set_setup_hook([](const tk::ApplicationHandle& app) {
    return lumivane::lib::setup_with(app, lumivane::testing::quiet_seams());
  });
  auto app = builder.build(lumivane::testing::minimal_context());
  ASSERT_TRUE(app.ok());
  (void)app->run();
  for (const char* label : {"main", "chrome"}) {
    auto* view = memory->web_view(label);
    ASSERT_NE(view, nullptr);
    const auto& scripts = view->attrs.platform_scripts;
    ASSERT_EQ(scripts.size(), 2u) << label;
    // Compared with a fresh instance's page_scripts, so the injected text must be the service's
    // script unchanged.
    EXPECT_EQ(scripts[0].source, tk::ShellCommandService().page_scripts().at(0));
    EXPECT_EQ(scripts[1].source, tk::SystemOpener().page_scripts().at(0));
    EXPECT_NE(scripts[0].source.find("document.body.addEventListener('click'"), std::string::npos);
    EXPECT_NE(scripts[1].source.find("window.addEventListener('click'"), std::string::npos);
    // Neither script is injected into subframes.
    EXPECT_TRUE(scripts[0].main_frame_only && scripts[1].main_frame_only);
  }
  memory->end_loop();
}

// NAV_SCRIPT must carry the start page scheme and the deployment's hosts in its variable
// declarations.
TEST(NavigationScriptText, carries_the_start_page_scheme_and_the_deployment_hosts_filled_in) {
  const std::string script(lumivane::navigation::NAV_SCRIPT);
  EXPECT_NE(script.find("var SHELL_SCHEME = '" + std::string(tk::SHELL_SCHEME) + "';"), std::string::npos);
  EXPECT_NE(script.find("var IN_APP = ['" + std::string(lumivane::deployment::MAKER_DOMAIN) + "'];"), std::string::npos);
  EXPECT_NE(script.find("'" + std::string(lumivane::deployment::IDP_HOSTING_SUFFIX) + "'"), std::string::npos);
  EXPECT_NE(script.find("'" + std::string(lumivane::deployment::IDP_ACCOUNT_HOST) + "'"), std::string::npos);
  // A remaining "@LUMIVANE_" would be a placeholder left unfilled.
  EXPECT_EQ(script.find("@LUMIVANE_"), std::string::npos);
  // The script text must use "\n" line endings alone.
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_NE(script.find("__LUMIVANE_PLATFORM__"), std::string::npos);
  // French comments: the text is UTF-8.
  EXPECT_NE(script.find("d\xc3\xa9veloppement"), std::string::npos);
}

}  // namespace
