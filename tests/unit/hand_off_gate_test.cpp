/*
 * Tests the gate that limits hand-offs to the desktop. The pure rule tk::hand_off_passes is
 * checked case by case, and HandOffGate is driven by a manual clock. The SystemOpener plugin runs
 * on an in-memory backend where a recording opener collects the URLs that reached the desktop. The
 * cases show that a hand-off passes the first time, after a user press, or once 3000 ms have
 * passed since the last one that passed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mail_rows.hpp"
#include "recording_opener.hpp"
#include "toolkit/hand_off_gate.hpp"
#include "toolkit/services.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

using namespace std::chrono_literals;
using lumivane::testing::ManualClock;

// An empty since_previous means no earlier hand-off has passed.
struct RuleCase {
  const char* name;
  bool pressed;
  std::optional<std::chrono::milliseconds> since_previous;
  bool passes;
  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

class HandOffRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HandOffRule, a_hand_off_passes_after_a_press_or_a_pause) {
  const auto& c = GetParam();
  EXPECT_EQ(tk::hand_off_passes(c.pressed, c.since_previous), c.passes);
}

// The boundary is exact: 2999 ms without a press is refused and 3000 ms passes. After a press, 0
// ms passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOffRule,
    ::testing::Values(RuleCase{"the_first_one", false, std::nullopt, true},
                      RuleCase{"the_first_one_after_a_press", true, std::nullopt, true},
                      RuleCase{"at_once_without_a_press", false, 0ms, false},
                      RuleCase{"a_tenth_of_a_second_later", false, 100ms, false},
                      RuleCase{"just_short_of_the_pause", false, 2999ms, false},
                      RuleCase{"at_the_pause", false, 3000ms, true},
                      RuleCase{"long_after", false, 3600s, true},
                      RuleCase{"at_once_after_a_press", true, 0ms, true},
                      RuleCase{"a_moment_later_after_a_press", true, 100ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pass succeeds, and an immediate second is refused. Two presses then allow exactly one
// pass. 2999 ms later it is refused, and 1 ms more gives 3000 ms, so it passes. The refusal 2 s
// later leaves the pause counting from that pass, so 1 s more passes.
TEST(HandOffGate, a_press_lets_one_hand_off_through_and_the_pause_one_more) {
  ManualClock clock;
  tk::HandOffGate gate(clock.clock());
  EXPECT_TRUE(gate.pass());
  EXPECT_FALSE(gate.would_pass());
  EXPECT_FALSE(gate.pass());
  gate.pressed();
  gate.pressed();  // two presses before a hand-off are still one
  EXPECT_TRUE(gate.would_pass());
  EXPECT_TRUE(gate.pass());
  EXPECT_FALSE(gate.pass());
  clock.advance(2999ms);
  EXPECT_FALSE(gate.pass());
  clock.advance(1ms);
  EXPECT_TRUE(gate.pass());
  // A refused one does not move the pause: it counts from the last that passed.
  clock.advance(2s);
  EXPECT_FALSE(gate.pass());
  clock.advance(1s);
  EXPECT_TRUE(gate.pass());
}

// would_pass reports without consuming: repeated calls keep answering true, and the pass after
// them still succeeds, both before and after a press.
TEST(HandOffGate, asking_whether_it_would_pass_changes_nothing) {
  ManualClock clock;
  tk::HandOffGate gate(clock.clock());
  EXPECT_TRUE(gate.would_pass());
  EXPECT_TRUE(gate.would_pass());
  EXPECT_TRUE(gate.pass());
  gate.pressed();
  EXPECT_TRUE(gate.would_pass());
  EXPECT_TRUE(gate.pass());
}

// The opener of an application on the in-memory backend, with windows "main"
// and "other".
class OpenerGate : public ::testing::Test {
 protected:
  // The raw backend pointer is taken before ownership moves to the builder, so the fixture can
  // still inject input and end the loop. The recording opener appends to opened, fails when fails
  // is set, and shares the clock. The two windows are built after the application.
  void SetUp() override {
    auto backend = tk::testing::make_memory_backend();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    ASSERT_TRUE(builder.add_plugin(lumivane::testing::recording_opener(opened, fails, "refusé", clock)).ok());
    auto app = builder.build(tk::ApplicationContext{});
    ASSERT_TRUE(app.ok()) << app.error().message;
    app_.emplace(std::move(*app));
    for (const char* label : {"main", "other"}) {
      tk::WindowBuilder w;
      w.attributes.label = label;
      ASSERT_TRUE(handle().build_window(w).ok());
    }
  }
  // Ends the backend's loop so each test's application stops before the fixture is destroyed.
  void TearDown() override { backend_->end_loop(); }

  tk::ApplicationHandle handle() const { return app_->handle(); }
  tk::SystemOpener& opener() const { return *handle().plugin<tk::SystemOpener>(); }
  // Dereferences the window id, so the label must be "main" or "other".
  void press(const char* window) { backend_->inject_user_input(*backend_->window_id(window)); }

  std::vector<std::string> opened;
  bool fails = false;
  ManualClock clock;

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
};

// A press in "other" does not reopen the gate, and one in "main" does. Only the first and fourth
// addresses reach the desktop.
TEST_F(OpenerGate, only_a_press_in_the_main_window_opens_the_gate_again) {
  EXPECT_TRUE(opener().open_url("https://news.example/1").ok());
  auto refused = opener().open_url("https://news.example/2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, tk::SystemOpener::kGateRefusal);
  press("other");
  EXPECT_FALSE(opener().open_url("https://news.example/3").ok());
  press("main");
  EXPECT_TRUE(opener().open_url("https://news.example/4").ok());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/1", "https://news.example/4"}));
}

// Addresses rejected for their scheme or form do not consume the gate: the next valid address
// passes without a press.
TEST_F(OpenerGate, an_address_refused_for_what_it_is_does_not_count_as_a_hand_off) {
  EXPECT_FALSE(opener().open_url("file:///etc/passwd").ok());
  EXPECT_FALSE(opener().open_url("not a url").ok());
  EXPECT_TRUE(opener().open_url("https://news.example/").ok());
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/"});
}

using lumivane::testing::MailCase;

// Combines the opener fixture with a mail case, so each row runs on a new application.
class MailFields : public OpenerGate, public ::testing::WithParamInterface<MailCase> {};

TEST_P(MailFields, a_mail_address_reaches_the_desktop_with_only_the_fields_a_mail_needs) {
  const auto& c = GetParam();
  ASSERT_TRUE(opener().open_url(c.given).ok());
  EXPECT_EQ(opened, std::vector<std::string>{c.handed_over});
}

// Rows come from mail_rows; each gives an input address and the exact address expected on the
// desktop.
INSTANTIATE_TEST_SUITE_P(Cases, MailFields, ::testing::ValuesIn(lumivane::testing::mail_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The opener itself takes any spelling of the scheme; the engine gives it in
// lower case.
INSTANTIATE_TEST_SUITE_P(Direct, MailFields,
                         ::testing::Values(MailCase{"scheme_in_capitals", "MAILTO:a@example.org?Attach=/x#y",
                                                    "mailto:a@example.org"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page chooses the field: a name encoded half a million times over is
// decoded a few times, not half a million, and is no mail field.
TEST_F(OpenerGate, a_field_name_encoded_without_end_costs_a_few_passes) {
  // The name is "%", then "25" 500000 times, then "73ubject". Each decoding pass turns the leading
  // "%25" into "%", so reaching "subject" would take 500001 passes. After a few it is still
  // encoded, so it is dropped and only subject=y remains.
  std::string name = "%";
  for (int i = 0; i < 500000; ++i) name += "25";
  name += "73ubject";
  ASSERT_TRUE(opener().open_url("mailto:a@example.org?" + name + "=x&subject=y").ok());
  EXPECT_EQ(opened, std::vector<std::string>{"mailto:a@example.org?subject=y"});
}

}  // namespace
