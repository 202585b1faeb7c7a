/*
 * Tests native sign-in: the PKCE pair and challenge, the login URL and its encoding, the federated
 * sign-in table, the rule that decides whether a request starts, waits or is held by the hand-off
 * gate, and the credential event scripts. start_native_sign_in stores a pending sign-in in
 * AuthState, opens the login URL through the system opener and sleeps for the expiry.
 * SignInHarness controls that sleep, the gate's clock and user presses, and reads back opened
 * URLs, page scripts and log lines.
 */
#include "auth/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "auth/deep_link_return.hpp"
#include "auth/pkce.hpp"
#include "log_capture.hpp"
#include "sign_in_harness.hpp"

using namespace std::chrono_literals;
using lumivane::auth::credential_error_script;
using lumivane::testing::LogCapture;
using lumivane::testing::SignInHarness;
using ::testing::ElementsAre;

namespace {

// Log target that picks only the sign-in's own lines out of the capture.
constexpr std::string_view kAuth = "lumivane_desktop_lib::auth";
const std::string kExpired = credential_error_script("Connexion expirée. Relance-la depuis l'application.");

// True for exactly 43 characters of the URL-safe base64 alphabet, so padding, + or / fail.
bool is_base64url_43(const std::string& s) {
  return s.size() == 43 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                               std::string::npos;
}

// The verifier and challenge are the example pair from the PKCE standard, which ties
// s256_challenge to SHA-256 with unpadded base64url.
TEST(Pkce, challenge_of_the_rfc_7636_verifier_is_the_rfc_7636_challenge) {
  EXPECT_EQ(lumivane::auth::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, every_pair_is_43_url_safe_characters_and_fresh) {
  auto a = lumivane::auth::generate_pkce_pair();
  auto b = lumivane::auth::generate_pkce_pair();
  EXPECT_TRUE(is_base64url_43(a.verifier)) << a.verifier;
  EXPECT_TRUE(is_base64url_43(a.challenge)) << a.challenge;
  EXPECT_EQ(a.challenge, lumivane::auth::s256_challenge(a.verifier));
  // Two calls must give different verifiers; random_token is held to the same 43-character form.
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_TRUE(is_base64url_43(lumivane::auth::random_token()));
}

// The query parameters come in a fixed order: challenge, state, then provider.
TEST(LoginUrl, carries_challenge_state_and_provider_in_order) {
  EXPECT_EQ(lumivane::auth::login_url("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                                      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "https://app.lumivane.example/native/login?challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&state=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk&provider=google");
}

// Only letters, digits and - . _ ~ pass unchanged; every other byte becomes %XX in capital hex,
// and é goes out as its two UTF-8 bytes %C3%A9.
TEST(LoginUrl, percent_encoding_keeps_only_the_unreserved_characters) {
  EXPECT_EQ(lumivane::auth::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(lumivane::auth::percent_encode("a b/+=&é\x01"), "a%20b%2F%2B%3D%26%C3%A9%01");
}

TEST(FederatedSignIn, the_shared_table_of_urls_decides_as_listed) {
  std::ifstream in(std::string(LUMIVANE_SOURCE_DIR) + "/tests/fixtures/federated_sign_in.json");
  ASSERT_TRUE(in.good());
  const auto table = nlohmann::json::parse(in);
  // Requiring at least 20 cases keeps an emptied or truncated table from passing unnoticed.
  ASSERT_GE(table["cases"].size(), 20u);
  for (const auto& c : table["cases"]) {
    const std::string text = c["url"];
    auto url = tk::Url::parse(text);
    ASSERT_TRUE(url.ok()) << text;
    EXPECT_EQ(lumivane::auth::is_federated_sign_in(*url), c["expected"].get<bool>()) << text;
  }
}

// A first start stores a verifier, state and challenge that belong together and opens exactly the
// login URL built from them. It logs one line and asks for a 300-second sleep as its expiry, while
// the page hears nothing.
TEST(SignInStart, stores_the_pending_sign_in_logs_and_opens_the_login_url) {
  LogCapture log("sign-in");
  SignInHarness h;
  h.open_main_window();
  lumivane::auth::start_native_sign_in(h.app());

  auto pending = h.pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(is_base64url_43(pending->verifier));
  EXPECT_TRUE(is_base64url_43(pending->state));
  EXPECT_EQ(pending->challenge, lumivane::auth::s256_challenge(pending->verifier));
  EXPECT_THAT(h.browser().urls(), ElementsAre(lumivane::auth::login_url(pending->challenge, pending->state)));
  EXPECT_THAT(log.lines(kAuth), ElementsAre("[INFO][lumivane_desktop_lib::auth] connexion demarree, retour attendu "
                                            "sur lumivane://auth"));
  ASSERT_TRUE(h.sleeper().wait_requested(1));
  EXPECT_THAT(h.sleeper().requested(), ElementsAre(300s));
  EXPECT_TRUE(h.scripts().empty());
}

TEST(SignInStart, expiry_clears_the_sign_in_and_tells_the_page) {
  LogCapture log("sign-in");
  SignInHarness h;
  h.open_main_window();
  lumivane::auth::start_native_sign_in(h.app());
  ASSERT_TRUE(h.sleeper().wait_requested(1));
  // Releasing sleep 0 ends the expiry wait: the pending sign-in is cleared, an abandonment line is
  // logged and the page gets the expired script once.
  h.sleeper().release(0);
  ASSERT_TRUE(h.wait_for_script(kExpired));
  EXPECT_FALSE(h.pending().has_value());
  EXPECT_THAT(log.lines(kAuth),
              ElementsAre(::testing::HasSubstr("connexion demarree"),
                          "[INFO][lumivane_desktop_lib::auth] parcours de connexion abandonne (delai depasse)"));
  EXPECT_THAT(h.scripts(), ElementsAre(kExpired));
}

TEST(SignInStart, a_second_start_replaces_the_first_whose_time_out_then_does_nothing) {
  SignInHarness h;
  h.open_main_window();
  lumivane::auth::start_native_sign_in(h.app());
  const auto first = h.pending();
  ASSERT_TRUE(h.sleeper().wait_requested(1));  // sleeps are numbered in the order they begin
  // The press lets the second start replace the one under way instead of waiting for it.
  h.press();  // the user asks again
  lumivane::auth::start_native_sign_in(h.app());
  const auto second = h.pending();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->state, second->state);
  EXPECT_EQ(h.browser().urls().size(), 2u);
  ASSERT_TRUE(h.sleeper().wait_requested(2));

  // The first sleep wakes after being replaced: it sends no script within the 100 ms pump, and the
  // pending sign-in keeps the second state.
  h.sleeper().release(0);
  ASSERT_TRUE(h.sleeper().wait_woken(0));
  h.backend().pump_for(100ms);
  EXPECT_TRUE(h.scripts().empty());
  ASSERT_TRUE(h.pending().has_value());
  EXPECT_EQ(h.pending()->state, second->state);

  // Only the sleep of the stored sign-in expires it, and the extra pump shows the expired script
  // is not sent twice.
  h.sleeper().release(1);
  ASSERT_TRUE(h.wait_for_script(kExpired));
  EXPECT_FALSE(h.pending().has_value());
  h.backend().pump_for(50ms);
  EXPECT_THAT(h.scripts(), ElementsAre(kExpired));
}

TEST(SignInStart, a_failed_browser_opening_reports_only_that_and_arms_no_time_out) {
  LogCapture log("sign-in");
  SignInHarness h;
  h.open_main_window();
  h.browser().failure = "aucun navigateur";
  lumivane::auth::start_native_sign_in(h.app());
  // The page gets only the error script carrying the opener's text.
  EXPECT_THAT(h.scripts(), ElementsAre(credential_error_script("Navigateur non ouvert : aucun navigateur")));
  EXPECT_TRUE(h.pending().has_value());  // kept, as a return link may still come
  // No expiry sleep begins, checked over 200 ms.
  EXPECT_FALSE(h.sleeper().wait_requested(1, 200ms));
  EXPECT_THAT(log.lines(kAuth), ElementsAre(::testing::HasSubstr("connexion demarree")));
}

TEST(SignInStart, without_auth_state_the_browser_still_opens_and_nothing_is_stored) {
  // Without AuthState the login URL still opens, but nothing is stored and the page is told
  // nothing.
  SignInHarness h("", /*register_auth_state=*/false);
  h.open_main_window();
  lumivane::auth::start_native_sign_in(h.app());
  EXPECT_EQ(h.browser().urls().size(), 1u);
  EXPECT_EQ(h.app().state<lumivane::auth::AuthState>(), nullptr);
  EXPECT_TRUE(h.scripts().empty());
}

TEST(SignInStart, without_a_content_web_view_the_error_is_dropped) {
  SignInHarness h;
  h.browser().failure = "aucun navigateur";
  // With the opening failing and no window at all, the error script has no page to reach, and the
  // start returns with the pending sign-in kept.
  lumivane::auth::start_native_sign_in(h.app());  // no window: nothing to tell, nothing breaks
  EXPECT_TRUE(h.pending().has_value());
}

using lumivane::auth::SignInRequest;

// A press, whether a sign-in is under way, and whether the hand-off gate would pass, with the
// decision expected for them.
struct RequestCase {
  const char* name;
  bool pressed;
  bool under_way;
  bool gate_passes;
  SignInRequest outcome;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

class SignInRequestRule : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SignInRequestRule, only_a_press_replaces_a_sign_in_under_way_and_every_start_passes_the_gate) {
  const auto& c = GetParam();
  EXPECT_EQ(lumivane::auth::judge_sign_in_request(c.pressed, c.under_way, c.gate_passes), c.outcome);
}

// With a sign-in under way and no press, the request waits whatever the gate says; with none under
// way and no press, the gate decides; both pressed cases start.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInRequestRule,
    ::testing::Values(
        RequestCase{"none_under_way_no_press", false, false, true, SignInRequest::Starts},
        RequestCase{"none_under_way_no_press_too_soon", false, false, false, SignInRequest::HeldByTheGate},
        RequestCase{"none_under_way_pressed", true, false, true, SignInRequest::Starts},
        RequestCase{"under_way_no_press", false, true, true, SignInRequest::WaitsForTheOneUnderWay},
        RequestCase{"under_way_no_press_too_soon", false, true, false, SignInRequest::WaitsForTheOneUnderWay},
        RequestCase{"under_way_pressed", true, true, true, SignInRequest::Starts}),
    [](const auto& info) { return std::string(info.param.name); });

// Warning logged for each request that waits for the sign-in under way.
const std::string kWaits = "[WARN][lumivane_desktop_lib::auth] connexion non demarree: une connexion est deja en cours";

// A frame's timer asking for the sign-in again and again: the first one
// starts, the others wait for it, however long apart they come.
TEST(SignInStart, requests_without_a_press_leave_the_sign_in_under_way_alone_until_the_user_asks) {
  LogCapture log("sign-in");
  SignInHarness h;
  h.open_main_window();
  lumivane::auth::start_native_sign_in(h.app());
  const auto first = h.pending();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 3; ++i) {
    // Passing the gate's pause before each request shows that the waiting comes from the sign-in
    // under way, not from the gate.
    h.clock().pass_the_pause();
    lumivane::auth::start_native_sign_in(h.app());
  }
  EXPECT_EQ(h.browser().urls().size(), 1u);
  ASSERT_TRUE(h.pending().has_value());
  EXPECT_EQ(h.pending()->state, first->state);
  // gtest builds the message only on failure, so front() runs only when scripts is not empty.
  EXPECT_TRUE(h.scripts().empty()) << h.scripts().front();
  EXPECT_THAT(log.lines(kAuth), ElementsAre(::testing::HasSubstr("connexion demarree"), kWaits, kWaits, kWaits));
  // Only the first start began an expiry sleep; no waiting request began another within 100 ms.
  EXPECT_TRUE(h.sleeper().wait_requested(1));
  EXPECT_FALSE(h.sleeper().wait_requested(2, 100ms));

  // The user asking again replaces it at once, pause or not.
  h.press();
  lumivane::auth::start_native_sign_in(h.app());
  ASSERT_TRUE(h.pending().has_value());
  EXPECT_NE(h.pending()->state, first->state);
  EXPECT_EQ(h.browser().urls().size(), 2u);
}

// What ends a sign-in under way lets the next request start one, press or not.
struct EndCase {
  const char* name;
  std::function<void(SignInHarness&)> end;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class AfterTheSignInEnded : public ::testing::TestWithParam<EndCase> {};

// Each case first ends a sign-in; after a pump and the pause, a request without a press must open
// one more URL and store a new pending sign-in.
TEST_P(AfterTheSignInEnded, a_request_without_a_press_starts_a_new_one) {
  SignInHarness h;
  h.open_main_window();
  GetParam().end(h);
  h.backend().pump_for(50ms);
  const auto before = h.browser().urls().size();
  h.clock().pass_the_pause();
  lumivane::auth::start_native_sign_in(h.app());
  EXPECT_EQ(h.browser().urls().size(), before + 1);
  ASSERT_TRUE(h.pending().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AfterTheSignInEnded,
    ::testing::Values(EndCase{"expired",
                              [](SignInHarness& h) {
                                lumivane::auth::start_native_sign_in(h.app());
                                ASSERT_TRUE(h.sleeper().wait_requested(1));
                                h.sleeper().release(0);
                                ASSERT_TRUE(h.wait_for_script(kExpired));
                              }},
                      EndCase{"returned",
                              [](SignInHarness& h) {
                                lumivane::auth::start_native_sign_in(h.app());
                                // A return link carrying the stored state completes the sign-in
                                // and clears the pending entry.
                                auto link = tk::Url::parse("lumivane://auth?code=c&state=" + h.pending()->state);
                                ASSERT_TRUE(link.ok());
                                lumivane::auth::handle_deep_link(h.app(), *link);
                                ASSERT_FALSE(h.pending().has_value());
                              }},
                      EndCase{"the_browser_did_not_open",
                              [](SignInHarness& h) {
                                h.browser().failure = "aucun navigateur";
                                lumivane::auth::start_native_sign_in(h.app());
                                ASSERT_TRUE(h.pending().has_value());
                                // The failed opening left a pending sign-in with no expiry;
                                // clearing the failure lets the next opening succeed, and that
                                // request still starts without a press.
                                h.browser().failure.reset();
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// Too soon after another address and with no press, nothing starts; the page
// hears why, in its own language.
TEST(SignInStart, a_request_that_the_gate_holds_back_stores_nothing_and_tells_the_page_in_french) {
  LogCapture log("sign-in");
  SignInHarness h;
  h.open_main_window();
  // Opening another address without a press sets the gate, so the sign-in right after is held:
  // nothing is stored, nothing more opens, the page gets the gate's message and a warning is
  // logged.
  ASSERT_TRUE(h.app().plugin<tk::SystemOpener>()->open_url("https://news.example/").ok());
  lumivane::auth::start_native_sign_in(h.app());
  EXPECT_FALSE(h.pending().has_value());
  EXPECT_EQ(h.browser().urls(), std::vector<std::string>{"https://news.example/"});
  EXPECT_THAT(h.scripts(), ElementsAre(credential_error_script(
                               "Navigateur non ouvert : trop de demandes rapprochées, réessaie dans quelques secondes.")));
  EXPECT_THAT(log.lines(kAuth), ElementsAre("[WARN][lumivane_desktop_lib::auth] connexion non demarree: une adresse "
                                            "vient d'etre ouverte sans touche ni bouton presse"));
  // The user's press lets the next one through.
  h.press();
  // After the press the gate lets the next start through, with the clock unmoved.
  lumivane::auth::start_native_sign_in(h.app());
  EXPECT_TRUE(h.pending().has_value());
}

TEST(CredentialEvents, scripts_follow_the_template_with_compact_escaped_json) {
  EXPECT_EQ(lumivane::auth::credential_script("tok\"en\\\n\x01é"),
            "window.dispatchEvent(new CustomEvent('lumivane-native:credential',{detail:"
            "{\"customToken\":\"tok\\\"en\\\\\\n\\u0001é\",\"provider\":\"custom\"}}));");
  // The error event uses the same template with its own event name and a single message field.
  EXPECT_EQ(credential_error_script("La connexion n'a pas pu être reprise."),
            "window.dispatchEvent(new CustomEvent('lumivane-native:credential-error',{detail:"
            "{\"message\":\"La connexion n'a pas pu être reprise.\"}}));");
}

}  // namespace
