/*
 * Tests the navigation handlers, which decide for each URL a web view hands over whether it loads,
 * is cancelled and sent to the system browser, is blocked with a warning, or starts the native
 * sign-in. The fixture builds an application whose system opener records each address into
 * `opened`, fails when `opener_fails` is set, and passes its gate only per press or after
 * `clock.pass_the_pause()`. Each handler gets the same context, which holds the shared `went_out`
 * flag. Table tests call one handler per URL and check every trace through `expect_outcome`:
 * opened addresses, `went_out`, the pending sign-in and the captured log. The last two tests drive
 * the same handlers through a composed application's content web view.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "auth/auth_state.hpp"
#include "log_capture.hpp"
#include "mail_rows.hpp"
#include "lumivane/deployment.hpp"
#include "recording_opener.hpp"
#include "navigation/handlers.hpp"
#include "sign_in_harness.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace lumivane::navigation {
namespace {

using lumivane::testing::LogCapture;

// What a handler did with its URL, as the test sees it.
enum class Outcome { Proceeds, OpenedOutside, Blocked, SignIn };

// An application whose system-browser opener records what it is given and
// succeeds or fails as the test says.
class NavigationHandlers : public ::testing::Test {
 protected:
  // Builds a fresh application for each test, so `opened`, the gate, the sign-in state and the log
  // never carry over between tests.
  void SetUp() override {
    auto backend = tk::testing::make_memory_backend();
    // Kept before the move into the builder; the backend stays owned by the application, so this
    // pointer is valid only while `app_` holds it.
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    // The opener keeps references to `opened`, `opener_fails` and `clock`. Its error text "aucun
    // gestionnaire" appears after " — " in the refusal records below. Because these members are
    // declared before `app_`, they are destroyed after it.
    ASSERT_TRUE(builder.add_plugin(lumivane::testing::recording_opener(opened, opener_fails, "aucun gestionnaire", clock)).ok());
    auto app = builder.build(lumivane::testing::minimal_context());
    ASSERT_TRUE(app.ok()) << app.error().message;
    app_.emplace(std::move(*app));
    // A sign-in's time-out never wakes: nothing of it reaches a later test.
    auth::SignInSettings settings;
    // The closure copies the shared pointer, so the sleeper lives as long as the AuthState that
    // holds these settings.
    settings.sleep = [s = sleeper_](std::chrono::seconds d) { s->sleeper()(d); };
    app_->handle().manage_state(auth::AuthState(std::move(settings)));
    // Built only after AuthState is managed, so every handler called through `ctx()` finds the
    // sign-in state. It carries the same `went_out` the tests read.
    ctx_ = NavigationContext{app_->handle(), app_->handle(), went_out, false};
  }
  // Runs before the members are destroyed, while `backend_` is still owned by the live
  // application.
  void TearDown() override { backend_->end_loop(); }

  const NavigationContext& ctx() const { return *ctx_; }
  // Reads the pending sign-in under the state's own mutex, the same lock the sign-in code holds
  // when it sets it.
  bool sign_in_pending() const {
    auto* auth = app_->handle().state<auth::AuthState>();
    std::lock_guard lock(auth->mutex);
    return auth->pending.has_value();
  }

  // Checks everything a handler leaves behind for `url`: what was opened,
  // went_out, the pending sign-in and the log (`blocked_log` for Blocked).
  void expect_outcome(Outcome outcome, const std::string& url, const std::string& blocked_log) {
    // Records are read once, so each branch checks the same snapshot.
    const auto records = log.records();
    switch (outcome) {
      case Outcome::Proceeds:
      case Outcome::OpenedOutside:
        // Proceeds must open nothing; OpenedOutside must open exactly the URL asked for, once.
        EXPECT_EQ(opened, outcome == Outcome::OpenedOutside ? std::vector<std::string>{url} : std::vector<std::string>{});
        // The streamed message is evaluated only when the check fails, that is, only when there is
        // a record for `front()` to return.
        EXPECT_TRUE(records.empty()) << records.front();
        break;
      case Outcome::Blocked:
        EXPECT_TRUE(opened.empty()) << opened.front();
        // Exactly one warning, in the form "[WARN][target] " + the handler's text + ": " + the
        // URL.
        EXPECT_EQ(records, std::vector<std::string>{"[WARN][lumivane_desktop_lib] " + blocked_log + ": " + url});
        break;
      case Outcome::SignIn:
        // The native sign-in opens the hosted login page, never the URL asked for.
        ASSERT_EQ(opened.size(), 1u);
        // `rfind(prefix, 0) == 0` is a starts-with test: the opened address must begin with the
        // origin's login path and a challenge.
        EXPECT_EQ(opened[0].rfind(std::string(deployment::APP_ORIGIN) + "/native/login?challenge=", 0), 0u) << opened[0];
        EXPECT_EQ(records, std::vector<std::string>{
                               "[INFO][lumivane_desktop_lib::auth] connexion demarree, retour attendu sur lumivane://auth"});
        break;
    }
    // These hold for every outcome: only an outside hand-off sets `went_out`, and only a sign-in
    // leaves one pending, so a sign-in opens an address without setting the flag.
    EXPECT_EQ(went_out->load(), outcome == Outcome::OpenedOutside);
    EXPECT_EQ(sign_in_pending(), outcome == Outcome::SignIn);
  }

  std::vector<std::string> opened;
  bool opener_fails = false;
  // `pass_the_pause()` moves it past the gate's wait, so the next address may open without a new
  // press.
  lumivane::testing::ManualClock clock;  // the opener's gate's
  std::shared_ptr<std::atomic<bool>> went_out = std::make_shared<std::atomic<bool>>(false);
  LogCapture log;

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  // Declared before `app_`, so it outlives the application as well as the AuthState closure.
  std::shared_ptr<lumivane::testing::GateSleeper> sleeper_ = std::make_shared<lumivane::testing::GateSleeper>();
  // Optional because an application can only be made once the builder has succeeded in SetUp.
  std::optional<tk::Application> app_;
  std::optional<NavigationContext> ctx_;
};

struct NavigationCase {
  const char* name;
  std::string url;
  Outcome outcome;
  // Lets gtest print a failing case by its row name instead of its bytes.
  friend void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }
};

class NavigationTable : public NavigationHandlers, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(NavigationTable, navigation_proceeds_or_is_cancelled_and_sent_outside_by_its_class) {
  const auto& c = GetParam();
  // The handler returns true only when the web view may go on loading; every other outcome cancels
  // the navigation.
  EXPECT_EQ(handle_navigation(ctx(), c.url), c.outcome == Outcome::Proceeds);
  expect_outcome(c.outcome, c.url, "navigation bloquée");
}

// Own domains over https, the listed outside sites and the start page load. Other sites, http,
// loopback, mail, telephone and sms go to the system browser. Internal schemes, deep links and
// unparsable text are blocked, as is any text not in the engine's parsed form. The two sign-in
// pages start the native sign-in. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Urls, NavigationTable,
    ::testing::Values(NavigationCase{"own_app_page", "https://app.lumivane.example/projects?id=3", Outcome::Proceeds},
                      NavigationCase{"bare_own_domain", "https://lumivane.example/", Outcome::Proceeds},
                      NavigationCase{"allowed_payments", "https://checkout.payments.example/pay", Outcome::Proceeds},
                      NavigationCase{"allowed_video", "https://video.example/player/1", Outcome::Proceeds},
                      NavigationCase{"start_page", "webshell://localhost/index.html", Outcome::Proceeds},
                      NavigationCase{"other_site", "https://news.example/article", Outcome::OpenedOutside},
                      NavigationCase{"own_domain_over_http", "http://app.lumivane.example/", Outcome::OpenedOutside},
                      NavigationCase{"loopback_dev_server", "http://localhost:5173/", Outcome::OpenedOutside},
                      NavigationCase{"mail", "mailto:contact@lumivane.example", Outcome::OpenedOutside},
                      NavigationCase{"telephone", "tel:+33123456789", Outcome::OpenedOutside},
                      NavigationCase{"sms", "sms:+33123456789", Outcome::OpenedOutside},
                      NavigationCase{"blank_page", "about:blank", Outcome::Blocked},
                      NavigationCase{"data_page", "data:text/html,<p>x</p>", Outcome::Blocked},
                      NavigationCase{"file", "file:///etc/passwd", Outcome::Blocked},
                      NavigationCase{"blob", "blob:https://app.lumivane.example/0f0e", Outcome::Blocked},
                      NavigationCase{"title_bar_scheme", "lumivane-chrome://localhost/", Outcome::Blocked},
                      NavigationCase{"deep_link", "lumivane://auth?code=1&state=2", Outcome::Blocked},
                      NavigationCase{"unparsable", "https://", Outcome::Blocked},
                      // Texts that the engine could not parse reach the hooks as
                      // the page wrote them: never in the engine's own ASCII form.
                      NavigationCase{"dot_leaders", "https://app\u2024lumivane\u2024example/", Outcome::Blocked},
                      NavigationCase{"mongolian_vowel_separator", "https://app.lumivane.example\u1806/",
                                     Outcome::Blocked},
                      NavigationCase{"raw_non_ascii_path", "https://app.lumivane.example/caf\u00e9", Outcome::Blocked},
                      NavigationCase{"space", "https://app.lumivane.example/a b", Outcome::Blocked},
                      NavigationCase{"leading_space", " https://app.lumivane.example/", Outcome::Blocked},
                      NavigationCase{"space_in_a_mail_query", "mailto:a@b.example?subject=a b", Outcome::Blocked},
                      NavigationCase{"scheme_in_capitals", "HTTPS://app.lumivane.example/", Outcome::Blocked},
                      // The engine keeps spaces in the opaque path of a mail or
                      // telephone address, and so hands them over.
                      NavigationCase{"telephone_with_spaces", "tel:+33 1 23 45 67 89", Outcome::OpenedOutside},
                      NavigationCase{"mail_with_a_name", "mailto:Jean Dupont <jean@b.example>", Outcome::OpenedOutside},
                      // An allowed outside site, and an own page: without the
                      // sign-in test they would simply load.
                      NavigationCase{"sign_in_account_page", "https://account.idp.example/signin?continue=1",
                                     Outcome::SignIn},
                      NavigationCase{"sign_in_own_auth_handler", "https://app.lumivane.example/__/auth/handler?apiKey=k",
                                     Outcome::SignIn}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed opener still cancels the navigation, but leaves `went_out` false. After the flag is set
// by hand and the pause is passed, a second failure leaves it true, so a failure never clears the
// flag. Both addresses reach the opener, and each refusal logs the URL and the opener's text.
TEST_F(NavigationHandlers, a_refused_hand_off_logs_both_texts_and_leaves_went_out_as_it_was) {
  opener_fails = true;
  EXPECT_FALSE(handle_navigation(ctx(), "https://news.example/a"));
  EXPECT_FALSE(went_out->load());
  went_out->store(true);
  clock.pass_the_pause();
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{"https://news.example/b", true}));
  EXPECT_TRUE(went_out->load());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/a", "https://news.example/b"}));
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{
                "[WARN][lumivane_desktop_lib] ouverture externe refusée: https://news.example/a — aucun gestionnaire",
                "[WARN][lumivane_desktop_lib] nouvelle fenêtre non ouverte: https://news.example/b — aucun gestionnaire"}));
}

// Without the pause the gate would refuse the mail address. With it, both open, and the flag stays
// true until a return clears it.
TEST_F(NavigationHandlers, a_second_hand_off_before_the_return_keeps_went_out_true) {
  EXPECT_FALSE(handle_navigation(ctx(), "https://news.example/a"));
  clock.pass_the_pause();
  EXPECT_FALSE(handle_navigation(ctx(), "mailto:a@b.example"));
  EXPECT_TRUE(went_out->load());
  EXPECT_EQ(opened.size(), 2u);
}

struct NewWindowCase {
  const char* name;
  std::string url;
  // Whether a key or button press came with the request; it decides whether an outside open is
  // allowed.
  bool user_gesture;
  Outcome outcome;
  friend void PrintTo(const NewWindowCase& c, std::ostream* os) { *os << c.name; }
};

class NewWindowTable : public NavigationHandlers, public ::testing::WithParamInterface<NewWindowCase> {};

TEST_P(NewWindowTable, a_new_window_is_always_refused_and_its_url_opens_outside_only_from_a_gesture) {
  const auto& c = GetParam();
  // The handler never lets the engine create a window, so it returns false for every row. Only the
  // traces left behind differ.
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{c.url, c.user_gesture}));
  expect_outcome(c.outcome, c.url, "nouvelle fenêtre bloquée");
}

// With a gesture, own pages, allowed sites, other sites and mail all go to the system browser;
// unsafe or unparsable schemes are blocked. Without a gesture everything is blocked except the
// sign-in pop-up, which starts the sign-in in either case.
INSTANTIATE_TEST_SUITE_P(
    Urls, NewWindowTable,
    ::testing::Values(NewWindowCase{"own_page", "https://app.lumivane.example/report", true, Outcome::OpenedOutside},
                      NewWindowCase{"allowed_site", "https://payments.example/invoice", true, Outcome::OpenedOutside},
                      NewWindowCase{"other_site", "https://news.example/", true, Outcome::OpenedOutside},
                      NewWindowCase{"mail", "mailto:a@b.example", true, Outcome::OpenedOutside},
                      NewWindowCase{"data_page", "data:text/html,<p>x</p>", true, Outcome::Blocked},
                      NewWindowCase{"blank_page", "about:blank", true, Outcome::Blocked},
                      NewWindowCase{"javascript", "javascript:alert(1)", true, Outcome::Blocked},
                      NewWindowCase{"unparsable", "not a url", true, Outcome::Blocked},
                      NewWindowCase{"not_written_by_the_engine", "https://app\u2024lumivane\u2024example/", true,
                                    Outcome::Blocked},
                      NewWindowCase{"sign_in_not_written_by_the_engine", "https://account.idp.example/\u00e9", true,
                                    Outcome::Blocked},
                      // Without the sign-in test the account page, an allowed
                      // outside site, would go to the system browser instead.
                      NewWindowCase{"sign_in_account_page", "https://account.idp.example/o/oauth2/auth?x=1", true,
                                    Outcome::SignIn},
                      NewWindowCase{"sign_in_hosted_auth_handler", "https://demo.authapp.example/__/auth/handler", true,
                                    Outcome::SignIn},
                      // A timer's or a frame's request: nothing opens, nothing starts.
                      NewWindowCase{"other_site_without_gesture", "https://news.example/", false, Outcome::Blocked},
                      NewWindowCase{"own_page_without_gesture", "https://app.lumivane.example/report", false,
                                    Outcome::Blocked},
                      NewWindowCase{"telephone_without_gesture", "tel:+33123456789", false, Outcome::Blocked},
                      // A sign-in pop-up starts the native sign-in all the same:
                      // the page waits for its answer.
                      NewWindowCase{"sign_in_without_gesture", "https://account.idp.example/signin", false,
                                    Outcome::SignIn},
                      NewWindowCase{"data_page_without_gesture", "data:text/html,<p>x</p>", false, Outcome::Blocked}),
    [](const auto& info) { return std::string(info.param.name); });

// The start page's scheme is an own page, but no desktop handler ever gets it.
TEST_F(NavigationHandlers, a_new_window_on_the_start_page_scheme_opens_nothing_outside) {
  // Both the real start page and an odd host on the same scheme are blocked, with one warning
  // each, so two records in all.
  for (const char* url : {"webshell://localhost/index.html", "webshell://evil.example/x?y"}) {
    EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{url, true}));
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(went_out->load());
  EXPECT_EQ(log.records().size(), 2u);
}

// The two gesture-less requests are blocked and logged. The third, with a gesture, opens without a
// pause, so blocked requests do not use up the gate. The open itself logs nothing, leaving two
// records.
TEST_F(NavigationHandlers, each_new_window_request_is_judged_on_its_own) {
  const std::string url = "https://news.example/promo";
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{url, false}));
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{url, false}));
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{url, true}));
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_EQ(log.records(), (std::vector<std::string>{"[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: " + url,
                                                     "[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: " + url}));
}

// Every way to the desktop's handlers passes the opener's gate: one address
// per press of a key or a button, else one every few seconds.
TEST_F(NavigationHandlers, ten_new_windows_from_one_press_hand_out_one_address_and_log_the_others_once_each) {
  // All ten carry a gesture but come from one press and the clock never moves. Address 0 opens,
  // and addresses 1 to 9 meet the gate, so `records[i - 1]` is the refusal of address i.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{"https://news.example/" + std::to_string(i), true}));
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/0"});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 9u);
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(records[i - 1], "[WARN][lumivane_desktop_lib] nouvelle fenêtre non ouverte: https://news.example/" +
                                  std::to_string(i) + " — " + std::string(tk::SystemOpener::kGateRefusal));
  }
  EXPECT_TRUE(went_out->load());
}

// After the first open, each later handler meets the same closed gate. The failed load still
// returns true and keeps the page. The sign-in logs its own warning and leaves nothing pending.
// Once the pause passes, the sign-in starts and its login page is the second address opened.
TEST_F(NavigationHandlers, navigations_failed_loads_new_windows_and_sign_ins_share_one_gate) {
  EXPECT_FALSE(handle_navigation(ctx(), "https://news.example/first"));
  EXPECT_FALSE(handle_navigation(ctx(), "https://news.example/a"));
  EXPECT_TRUE(handle_load_failed(ctx(), "https://news.example/b"));
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{"https://news.example/c", true}));
  EXPECT_FALSE(handle_navigation(ctx(), "https://account.idp.example/signin"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/first"});
  EXPECT_FALSE(sign_in_pending());
  const std::string why = " — " + std::string(tk::SystemOpener::kGateRefusal);
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{
                "[WARN][lumivane_desktop_lib] ouverture externe refusée: https://news.example/a" + why,
                "[WARN][lumivane_desktop_lib] ouverture externe refusée: https://news.example/b" + why,
                "[WARN][lumivane_desktop_lib] nouvelle fenêtre non ouverte: https://news.example/c" + why,
                "[WARN][lumivane_desktop_lib::auth] connexion non demarree: une adresse vient d'etre ouverte "
                "sans touche ni bouton presse"}));
  // A few seconds later, the next one goes through.
  clock.pass_the_pause();
  EXPECT_FALSE(handle_navigation(ctx(), "https://account.idp.example/signin"));
  EXPECT_TRUE(sign_in_pending());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].rfind(std::string(deployment::APP_ORIGIN) + "/native/login?", 0), 0u) << opened[1];
}

// The URL rules drop tabs and line breaks, which would make this an own page;
// the engine never hands such a text over for a URL it parsed.
TEST_F(NavigationHandlers, a_text_with_controls_is_refused_even_where_the_url_rules_would_drop_them) {
  // A tab, a line break and a DEL each appear as "?" in the records. The two own-domain texts are
  // blocked, not loaded, and nothing reaches the opener.
  EXPECT_FALSE(handle_navigation(ctx(), "https://app.lumivane\t.example/"));
  EXPECT_FALSE(handle_navigation(ctx(), "https://app.lumivane.example/\n"));
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{"https://news.example/\x7f", true}));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{"[WARN][lumivane_desktop_lib] navigation bloquée: https://app.lumivane?.example/",
                                      "[WARN][lumivane_desktop_lib] navigation bloquée: https://app.lumivane.example/?",
                                      "[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: https://news.example/?"}));
}

// Runs every row of `mail_rows()` through the navigation handler.
class NavigationMail : public NavigationHandlers, public ::testing::WithParamInterface<lumivane::testing::MailCase> {};

TEST_P(NavigationMail, a_mail_link_reaches_the_desktop_with_only_the_fields_a_mail_needs) {
  // A mail link always cancels the navigation. The address given to the opener is the row's
  // cleaned form, so the opener sees exactly `handed_over`.
  EXPECT_FALSE(handle_navigation(ctx(), GetParam().given));
  EXPECT_EQ(opened, std::vector<std::string>{GetParam().handed_over});
}

INSTANTIATE_TEST_SUITE_P(Cases, NavigationMail, ::testing::ValuesIn(lumivane::testing::mail_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Proceeds, here: the engine's error page is shown, as before.
class LoadFailedTable : public NavigationHandlers, public ::testing::WithParamInterface<NavigationCase> {};

// For a failed load the return is reversed: true keeps the current page, and false lets the
// engine's error page show, which happens only for Proceeds. The other traces are the same as
// those of the navigation handler.
TEST_P(LoadFailedTable, a_failed_load_of_a_refused_url_keeps_the_page_and_goes_where_its_navigation_would) {
  const auto& c = GetParam();
  EXPECT_EQ(handle_load_failed(ctx(), c.url), c.outcome != Outcome::Proceeds);
  expect_outcome(c.outcome, c.url, "navigation bloquée");
}

INSTANTIATE_TEST_SUITE_P(
    Urls, LoadFailedTable,
    ::testing::Values(NavigationCase{"other_site_refused", "https://other.example:8443/", Outcome::OpenedOutside},
                      NavigationCase{"loopback_dev_server", "http://localhost:5173/", Outcome::OpenedOutside},
                      NavigationCase{"own_page", "https://app.lumivane.example/", Outcome::Proceeds},
                      NavigationCase{"allowed_site", "https://payments.example/pay", Outcome::Proceeds},
                      NavigationCase{"start_page", "webshell://localhost/index.html", Outcome::Proceeds},
                      NavigationCase{"sign_in_account_page", "https://account.idp.example/", Outcome::SignIn},
                      NavigationCase{"file", "file:///nowhere", Outcome::Blocked},
                      NavigationCase{"not_written_by_the_engine", "https://app.lumivane.example\u1806/",
                                     Outcome::Blocked}),
    [](const auto& info) { return std::string(info.param.name); });

// Even when the system refuses the address, the current page is kept and `went_out` stays false.
// The one record carries the opener's text.
TEST_F(NavigationHandlers, a_failed_outside_load_the_system_refuses_is_logged_and_still_keeps_the_page) {
  opener_fails = true;
  EXPECT_TRUE(handle_load_failed(ctx(), "https://other.example:8443/"));
  EXPECT_FALSE(went_out->load());
  EXPECT_EQ(log.records(), std::vector<std::string>{"[WARN][lumivane_desktop_lib] ouverture externe refusée: "
                                                    "https://other.example:8443/ — aucun gestionnaire"});
}

// A page chooses its URLs: a line break must not start a forged record, and
// a huge URL must not fill the log.
TEST_F(NavigationHandlers, page_supplied_urls_and_errors_are_cleaned_and_cut_in_the_log) {
  opener_fails = true;
  // 21 characters of prefix plus 5000 letters, far over the 500 bytes a record keeps.
  const std::string huge = "https://news.example/" + std::string(5000, 'a');
  // The line break must show as "?", so the forged text stays inside this one record.
  EXPECT_FALSE(handle_navigation(ctx(), "data:text/plain,x\n[2030-01-01][00:00:00][ERROR][lumivane_desktop_lib] forged"));
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{"about:blank\r\x1b[2J", true}));
  // With a failing opener, the huge https address is refused by the system. Its record shows the
  // first 500 bytes followed by "…".
  EXPECT_FALSE(handle_navigation(ctx(), huge));
  // Without a gesture the same huge address is blocked, not opened, and it is cut the same way.
  EXPECT_FALSE(handle_new_window(ctx(), tk::NewWindowRequest{huge, false}));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], "[WARN][lumivane_desktop_lib] navigation bloquée: data:text/plain,x?"
                        "[2030-01-01][00:00:00][ERROR][lumivane_desktop_lib] forged");
  EXPECT_EQ(records[1], "[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: about:blank??[2J");
  const std::string cut = huge.substr(0, 500) + "…";
  EXPECT_EQ(records[2], "[WARN][lumivane_desktop_lib] ouverture externe refusée: " + cut + " — aucun gestionnaire");
  EXPECT_EQ(records[3], "[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: " + cut);
}

// `requested` is left at its default kind. Both it and a failed finish are allowed, and neither
// logs anything.
TEST_F(NavigationHandlers, every_download_request_and_finish_is_allowed_where_the_engine_puts_it) {
  tk::DownloadEvent requested;
  requested.url = "https://app.lumivane.example/export.csv";
  tk::DownloadEvent finished;
  finished.kind = tk::DownloadEvent::Kind::Finished;
  finished.destination = "/home/user/Downloads/export.csv";
  finished.success = false;
  EXPECT_TRUE(handle_download(requested));
  EXPECT_TRUE(handle_download(finished));
  EXPECT_TRUE(log.records().empty());
}

// Through the composed application: the content web view's hooks are these handlers.
TEST(NavigationHooks, the_content_web_view_refuses_new_windows_and_creates_none) {
  // The full application, composed as it runs, with its content web view wired to these handlers.
  lumivane::testing::AppFixture f;
  f.start();
  auto* content = f.backend().web_view("main");
  ASSERT_NE(content, nullptr);
  const auto id = *f.backend().web_view_id("main");
  const std::size_t windows_before = f.app().windows().size();
  // The new window is refused and the window count is unchanged. An own page then loads and the
  // view's URL follows, while about:blank is refused and leaves that URL as it was.
  EXPECT_FALSE(f.backend().simulate_new_window(id, "data:text/html,x"));
  EXPECT_EQ(f.app().windows().size(), windows_before);
  EXPECT_TRUE(f.backend().simulate_navigation(id, "https://app.lumivane.example/"));
  EXPECT_EQ(content->url, "https://app.lumivane.example/");
  EXPECT_FALSE(f.backend().simulate_navigation(id, "about:blank"));
  EXPECT_EQ(content->url, "https://app.lumivane.example/");
}

TEST(NavigationHooks, the_content_web_view_judges_gestures_and_failed_loads_with_these_handlers) {
  std::vector<std::string> opened;
  const bool fails = false;
  std::vector<std::unique_ptr<tk::Plugin>> services;
  // Only the addresses and the failure text are given here, with no clock.
  services.push_back(lumivane::testing::recording_opener(opened, fails, "refusé"));
  lumivane::testing::AppFixture f(lumivane::testing::minimal_context(), std::move(services));
  f.start();
  auto* content = f.backend().web_view("main");
  ASSERT_NE(content, nullptr);
  const auto id = *f.backend().web_view_id("main");
  ASSERT_TRUE(f.backend().simulate_navigation(id, "https://app.lumivane.example/home"));

  // Without a gesture nothing opens. With one, the address opens, which uses up the gate for that
  // press.
  EXPECT_FALSE(f.backend().simulate_new_window(id, "https://news.example/", false));
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(f.backend().simulate_new_window(id, "https://news.example/", true));
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/"});

  // A fresh press, so the gate lets the failed load's address through.
  f.backend().inject_user_input(*f.backend().window_id("main"));  // the user's next action
  // The outside address goes to the system browser while the view keeps its own page.
  EXPECT_TRUE(f.backend().simulate_load_failure(id, "https://other.example:8443/"));
  EXPECT_EQ(content->url, "https://app.lumivane.example/home");
  EXPECT_EQ(opened.back(), "https://other.example:8443/");
  // An own page that cannot be reached shows the engine's error page, as before.
  EXPECT_FALSE(f.backend().simulate_load_failure(id, "https://app.lumivane.example/gone"));
  EXPECT_EQ(content->url, "https://app.lumivane.example/gone");
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace lumivane::navigation
