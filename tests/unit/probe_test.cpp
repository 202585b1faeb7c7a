/*
 * Tests the reachability probe: the pure helpers next_step and probe_target, the default options,
 * and the probe thread that start_reachability_probe launches. Each cycle resolves the target,
 * tries the addresses in order with connect, posts its hooks to the content web view (the ENTER or
 * OFFLINE script, and a return to the start page on a loss), then sleeps. ProbeHarness injects a
 * resolver, connector and sleeper that record into a shared Recorder and block in a sleep until
 * the test raises hold_at, so the test moves the probe on cycle by cycle and pumps the backend to
 * run what was posted. A weak token tied to the options shows when the thread has let them go.
 */
#include "reachability/probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "log_capture.hpp"
#include "tcp_loopback.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace {

using namespace std::chrono_literals;
using lumivane::reachability::CycleStep;
using lumivane::reachability::ENTER_HOOK_SCRIPT;
using lumivane::reachability::OFFLINE_HOOK_SCRIPT;
using lumivane::reachability::ProbeOptions;
using lumivane::reachability::ProbeTarget;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tk::net::SocketAddress;

const std::string ENTER{ENTER_HOOK_SCRIPT};
const std::string OFFLINE{OFFLINE_HOOK_SCRIPT};
const std::string START_URL = "webshell://localhost/index.html";
// Short pauses keep the tests fast, and the two differ so the recorded pauses show each cycle's
// verdict.
constexpr auto PAUSE_UP = 3ms;    // after a reachable cycle
constexpr auto PAUSE_DOWN = 1ms;  // after an unreachable one

// Polls every millisecond for at most five seconds; false on timeout.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Log records of the probe's target written while it lives.
class LogCapture : public lumivane::testing::TargetLogCapture {
 public:
  LogCapture() : TargetLogCapture("lumivane_desktop_lib::reachability") {}
  std::vector<std::string> probe_lines() const { return lines(); }
};

// What the probe's injected resolver, connector and sleeper share with the test.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::vector<SocketAddress>> addresses;  // none: the system resolver
  int resolves = 0;
  std::vector<std::string> attempts;  // addresses tried, with the limit given
  std::vector<std::chrono::milliseconds> pauses;
  // Worked case: with hold_at 3, sleeps 1 and 2 return and sleep 3 blocks.
  int hold_at = 0;  // the probe waits in this sleep until the test moves it on
  bool finished = false;
};

// An application on the in-memory backend with the content web view "main"
// on the start page, and a probe with short pauses that the test moves on
// sleep by sleep.
class ProbeHarness {
 public:
  ProbeHarness() {
    auto backend = std::make_unique<tk::testing::MemoryBackend>();
    backend_ = backend.get();
    tk::AppBuilder builder(std::move(backend));
    auto app = builder.build(tk::ApplicationContext{});
    EXPECT_TRUE(app.ok());
    app_.emplace(std::move(app.value()));
    tk::WindowBuilder window;
    window.attributes.label = "main";
    auto built = app_->handle().build_window(window);
    EXPECT_TRUE(built.ok());
    auto view = app_->handle().add_child_web_view(built.value(), tk::WebViewBuilder("main", START_URL),
                                                  {0, 32}, {800, 568});
    EXPECT_TRUE(view.ok());
    content_.emplace(view.value());
  }

  // finished releases every sleep, and the empty address list makes the next cycle unreachable so
  // that it must post; with the loop ended that post fails and the probe ends. The direct thread
  // is joined only if the probe is gone, else detached, so a stuck probe cannot hang the
  // destructor.
  ~ProbeHarness() {
    {
      std::lock_guard lock(rec_->mutex);
      rec_->finished = true;
      rec_->addresses = std::vector<SocketAddress>{};  // unreachable: the next cycle must post
    }
    rec_->changed.notify_all();
    backend_->end_loop();
    const bool gone = wait_probe_gone();
    EXPECT_TRUE(gone) << "the probe outlived the event loop";
    if (direct_.joinable()) gone ? direct_.join() : direct_.detach();
  }

  tk::testing::MemoryBackend& backend() { return *backend_; }
  const tk::WebViewHandle& content() const { return *content_; }
  Recorder& recorder() { return *rec_; }

  // The token is captured only by the resolver, so token_ expires once the probe has destroyed its
  // copies of the options; each call replaces the token that probe_gone watches.
  ProbeOptions options(std::string target = "https://probe.invalid") {
    auto token = std::make_shared<int>(0);
    token_ = token;
    ProbeOptions o;
    o.target = std::move(target);
    o.connect_timeout = 150ms;
    o.pause_reachable = PAUSE_UP;
    o.pause_unreachable = PAUSE_DOWN;
    auto rec = rec_;
    // Counts every resolution; set addresses are returned without a lookup, and the lock is
    // released before the system resolver so the test is not blocked meanwhile.
    o.resolve = [rec, token](const std::string& host, std::uint16_t port) {
      std::unique_lock lock(rec->mutex);
      ++rec->resolves;
      if (rec->addresses) return *rec->addresses;
      lock.unlock();
      return tk::net::resolve_socket_addrs(host, port);
    };
    // Records each address with the limit it was given, then makes a real connection attempt.
    o.connect = [rec](const SocketAddress& a, std::chrono::milliseconds limit) {
      {
        std::lock_guard lock(rec->mutex);
        rec->attempts.push_back(a.to_string() + " " + std::to_string(limit.count()) + "ms");
      }
      return tk::net::connect_with_timeout(a, limit);
    };
    // mine is the 1-based number of this sleep; it returns only once mine < hold_at or finished.
    // Notifying before waiting lets run_until_sleep see the new count even when this sleep blocks.
    o.sleep = [rec](std::chrono::milliseconds d) {
      std::unique_lock lock(rec->mutex);
      rec->pauses.push_back(d);
      rec->changed.notify_all();
      const int mine = static_cast<int>(rec->pauses.size());
      rec->changed.wait(lock, [&] { return rec->finished || mine < rec->hold_at; });
    };
    return o;
  }

  // Runs the probe's body directly, with no start URL.
  void run_body_without_start_url(const std::string& host, std::uint16_t port, ProbeOptions o) {
    lumivane::reachability::ProbeContext context{*content_, host, std::nullopt, port};
    direct_ = std::thread([context, o]() mutable { lumivane::reachability::reachability_probe(context, o); });
  }

  // Lets the probe run until it is in its n-th sleep, then delivers what it
  // posted to the main thread; false when it did not get there in time.
  bool run_until_sleep(int n, std::vector<SocketAddress> addresses) {
    {
      std::lock_guard lock(rec_->mutex);
      rec_->addresses = std::move(addresses);
      rec_->hold_at = n;
    }
    rec_->changed.notify_all();
    std::unique_lock lock(rec_->mutex);
    rec_->changed.wait_for(lock, 5s, [&] { return static_cast<int>(rec_->pauses.size()) >= n; });
    const bool got_there = static_cast<int>(rec_->pauses.size()) == n;  // and went no further
    lock.unlock();
    backend_->pump();
    return got_there;
  }

  std::vector<std::string> scripts() { return backend_->evaluated_scripts("main"); }
  std::vector<std::string> navigations() { return backend_->navigations_of("main"); }

  // The probe thread has ended and released its options (and its context).
  bool wait_probe_gone() {
    return eventually([&] { return token_.expired(); });
  }
  bool probe_gone() const { return token_.expired(); }

 private:
  tk::testing::MemoryBackend* backend_ = nullptr;
  std::optional<tk::Application> app_;
  std::optional<tk::WebViewHandle> content_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::weak_ptr<int> token_;
  std::thread direct_;
};

// The table shows the rules: the enter hook only on a change from offline to reachable, the
// offline hook on every unreachable cycle, the loss logged only when an online probe finds the
// host unreachable, the return to the start page only on such a loss with a start URL, and "online
// after" always equal to the verdict.
TEST(ProbeStep, decides_each_cycle_from_the_flag_and_the_verdict) {
  struct Case {
    bool online, reachable, has_start;
    CycleStep expected;
  };
  // online, reachable, start URL -> {enter hook, loss logged, return to start, offline hook, online after}
  const std::vector<Case> cases = {
      {false, true, true, {true, false, false, false, true}},
      {false, true, false, {true, false, false, false, true}},
      {true, true, true, {false, false, false, false, true}},
      {true, true, false, {false, false, false, false, true}},
      {false, false, true, {false, false, false, true, false}},
      {false, false, false, {false, false, false, true, false}},
      {true, false, true, {false, true, true, true, false}},
      {true, false, false, {false, true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "online=" << c.online << " reachable=" << c.reachable << " start=" << c.has_start);
    EXPECT_EQ(lumivane::reachability::next_step(c.online, c.reachable, c.has_start), c.expected);
  }
}

// An IPv6 host keeps its brackets; a missing host, a scheme without a host, an unparsable or empty
// text, and an unknown scheme with no port all give no target.
TEST(ProbeTarget, takes_the_host_and_the_port_or_the_scheme_default) {
  struct Case {
    std::string text;
    std::optional<ProbeTarget> expected;
  };
  const std::vector<Case> cases = {
      {"https://app.lumivane.example", ProbeTarget{"app.lumivane.example", 443}},
      {"http://app.lumivane.example", ProbeTarget{"app.lumivane.example", 80}},
      {"https://127.0.0.1:8443", ProbeTarget{"127.0.0.1", 8443}},
      {"https://[::1]:9000", ProbeTarget{"[::1]", 9000}},
      {"https://", std::nullopt},
      {"mailto:x", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"custom://host.example", std::nullopt},  // no port and no default one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lumivane::reachability::probe_target(c.text), c.expected);
  }
}

TEST(ProbeTarget, production_options_aim_at_the_hosted_application) {
  const ProbeOptions defaults;
  EXPECT_EQ(defaults.target, lumivane::deployment::APP_ORIGIN);
  EXPECT_EQ(defaults.connect_timeout, 2500ms);
  EXPECT_EQ(defaults.pause_reachable, 3000ms);
  EXPECT_EQ(defaults.pause_unreachable, 400ms);
  EXPECT_TRUE(lumivane::reachability::probe_target(defaults.target).has_value());
}

// The harness's token expires at once because start_reachability_probe dropped the options without
// starting a thread, and no resolution was made.
TEST(ReachabilityProbe, an_unusable_target_warns_and_starts_no_probe) {
  for (const std::string target : {"https://", "mailto:x", "not a url"}) {
    SCOPED_TRACE(target);
    LogCapture log;
    ProbeHarness h;
    lumivane::reachability::start_reachability_probe(h.content(), h.options(target));
    // Nothing holds the options any more: no thread was started with them.
    EXPECT_TRUE(h.probe_gone());
    EXPECT_THAT(log.probe_lines(), ElementsAre("[WARN][lumivane_desktop_lib::reachability] cible sans hote, "
                                               "sonde desactivee: " +
                                               target));
    EXPECT_EQ(h.recorder().resolves, 0);
  }
}

TEST(ReachabilityProbe, a_reachable_host_calls_the_enter_hook_once_however_many_cycles) {
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  ProbeHarness h;
  // With no injected addresses the system resolver is used, here on a literal address.
  h.recorder().addresses.reset();  // the real resolver, on the literal
  h.recorder().hold_at = 6;
  lumivane::reachability::start_reachability_probe(
      h.content(), h.options("https://127.0.0.1:" + std::to_string(listener.port())));

  std::unique_lock lock(h.recorder().mutex);
  // hold_at 6 blocks the sixth sleep, so exactly six reachable cycles ran, yet only the first
  // posted the enter hook.
  ASSERT_TRUE(h.recorder().changed.wait_for(lock, 5s, [&] { return h.recorder().pauses.size() >= 6; }));
  EXPECT_EQ(h.recorder().pauses, std::vector<std::chrono::milliseconds>(6, PAUSE_UP));
  lock.unlock();
  h.backend().pump();
  EXPECT_THAT(h.scripts(), ElementsAre(ENTER));
  EXPECT_THAT(h.navigations(), IsEmpty());
  EXPECT_TRUE(eventually([&] { return listener.accepted() >= 1; }))
      << "no real connection reached the listener";
}

// The refused port uses the system resolver, the unresolvable name an empty address list; each of
// the four cycles resolves once and posts the offline hook, and nothing is logged since the probe
// was never online.
TEST(ReachabilityProbe, unreachable_cycles_call_the_offline_hook_every_time_and_navigate_nowhere) {
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::vector<SocketAddress>> addresses;  // none: the system resolver
  };
  const std::vector<Case> cases = {
      {"refused port", "https://127.0.0.1:" + std::to_string(tcp_loopback::refused_port()), std::nullopt},
      {"name that does not resolve", "https://gone.example", std::vector<SocketAddress>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ProbeHarness h;
    h.recorder().addresses = c.addresses;
    h.recorder().hold_at = 4;
    lumivane::reachability::start_reachability_probe(h.content(), h.options(c.target));
    std::unique_lock lock(h.recorder().mutex);
    ASSERT_TRUE(h.recorder().changed.wait_for(lock, 5s, [&] { return h.recorder().pauses.size() >= 4; }));
    EXPECT_EQ(h.recorder().pauses, std::vector<std::chrono::milliseconds>(4, PAUSE_DOWN));
    EXPECT_EQ(h.recorder().resolves, 4);
    lock.unlock();
    h.backend().pump();
    EXPECT_EQ(h.scripts(), std::vector<std::string>(4, OFFLINE));
    EXPECT_THAT(h.navigations(), IsEmpty());
    EXPECT_THAT(log.probe_lines(), IsEmpty()) << "an unreachable start is no news";
  }
}

// Sleeps 1 to 3 reachable give one ENTER; sleeps 4 to 6 unreachable give three OFFLINE scripts,
// one return to the start page and one loss record; sleeps 7 to 9 reachable give one more ENTER;
// sleep 10 is a second loss.
TEST(ReachabilityProbe, each_change_of_verdict_calls_its_hook_and_each_loss_returns_to_the_start_page) {
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  const auto up = std::vector<SocketAddress>{listener.address()};
  const auto down = std::vector<SocketAddress>{tcp_loopback::refused_address()};
  LogCapture log;
  ProbeHarness h;
  h.recorder().addresses = up;
  // hold_at 1 blocks the first sleep, so the cycles below run only as run_until_sleep releases
  // them.
  h.recorder().hold_at = 1;
  lumivane::reachability::start_reachability_probe(h.content(), h.options());
  const std::string lost =
      "[INFO][lumivane_desktop_lib::reachability] cible injoignable, retour a l'ecran hors-ligne";

  ASSERT_TRUE(h.run_until_sleep(3, up));
  EXPECT_THAT(h.scripts(), ElementsAre(ENTER));

  ASSERT_TRUE(h.run_until_sleep(6, down));
  EXPECT_THAT(h.scripts(), ElementsAre(ENTER, OFFLINE, OFFLINE, OFFLINE));
  EXPECT_THAT(h.navigations(), ElementsAre(START_URL));
  EXPECT_THAT(log.probe_lines(), ElementsAre(lost));

  ASSERT_TRUE(h.run_until_sleep(9, up));
  EXPECT_THAT(h.scripts(), ElementsAre(ENTER, OFFLINE, OFFLINE, OFFLINE, ENTER));
  EXPECT_THAT(h.navigations(), ElementsAre(START_URL));

  ASSERT_TRUE(h.run_until_sleep(10, down));
  EXPECT_THAT(h.navigations(), ElementsAre(START_URL, START_URL));
  EXPECT_THAT(log.probe_lines(), ElementsAre(lost, lost));
  EXPECT_EQ(h.scripts().back(), OFFLINE);
}

// Two reachable cycles give one ENTER and two unreachable ones two OFFLINE scripts; with no start
// URL there is no navigation, but the loss is logged once.
TEST(ReachabilityProbe, without_a_start_url_losing_the_host_only_calls_the_offline_hook) {
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  LogCapture log;
  ProbeHarness h;
  h.recorder().addresses = std::vector<SocketAddress>{listener.address()};
  h.recorder().hold_at = 1;
  h.run_body_without_start_url("probe.invalid", 443, h.options());
  ASSERT_TRUE(h.run_until_sleep(2, {listener.address()}));
  ASSERT_TRUE(h.run_until_sleep(4, {tcp_loopback::refused_address()}));
  EXPECT_THAT(h.scripts(), ElementsAre(ENTER, OFFLINE, OFFLINE));
  EXPECT_THAT(h.navigations(), IsEmpty());
  EXPECT_EQ(log.probe_lines().size(), 1u) << "the loss is still reported";
}

// The silent endpoint never answers, so its attempt runs to the 150ms limit; the refused one fails
// at once; the listener connects, and the last address is never tried.
TEST(ReachabilityProbe, the_first_address_that_connects_makes_the_cycle_reachable) {
  tcp_loopback::SilentEndpoint silent;
  ASSERT_TRUE(silent.ok());
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  const auto refused = tcp_loopback::refused_address();
  const std::vector<SocketAddress> addresses = {silent.address(), refused, listener.address(), refused};
  ProbeHarness h;
  h.recorder().addresses = addresses;
  h.recorder().hold_at = 1;
  lumivane::reachability::start_reachability_probe(h.content(), h.options());

  ASSERT_TRUE(h.run_until_sleep(1, addresses));
  EXPECT_THAT(h.scripts(), ElementsAre(ENTER));
  std::lock_guard lock(h.recorder().mutex);
  EXPECT_THAT(h.recorder().attempts,
              ElementsAre(silent.address().to_string() + " 150ms", refused.to_string() + " 150ms",
                          listener.address().to_string() + " 150ms"))
      << "tried in the resolver's order, and no further than the first that connects";
  EXPECT_THAT(h.recorder().pauses, ElementsAre(PAUSE_UP));
}

// After the loop ends, the probe's next post fails and the thread ends with no further cycle. With
// no cycles before the end, the first cycle's enter or offline post fails after one resolution;
// with two reachable cycles first, the third, unreachable cycle's post fails, giving three
// resolutions.
TEST(ReachabilityProbe, ends_at_its_first_message_after_the_event_loop_is_gone) {
  tcp_loopback::AcceptingListener listener;
  ASSERT_TRUE(listener.ok());
  const auto up = std::vector<SocketAddress>{listener.address()};
  const auto down = std::vector<SocketAddress>{tcp_loopback::refused_address()};
  struct Case {
    const char* what;
    int cycles_before_end;  // sleeps done while the loop still ran
    std::vector<SocketAddress> after_end;
    int resolves_expected;
  };
  const std::vector<Case> cases = {
      {"enter hook", 0, up, 1},
      {"offline hook", 0, down, 1},
      {"return to the start page", 2, down, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeHarness h;
    // With no cycles before the end, the first cycle already uses the after-end addresses.
    h.recorder().addresses = c.cycles_before_end == 0 ? c.after_end : up;
    // max keeps hold_at at least 1, so the first sleep blocks instead of letting the probe run on.
    h.recorder().hold_at = std::max(c.cycles_before_end, 1);
    if (c.cycles_before_end == 0) h.backend().end_loop();
    lumivane::reachability::start_reachability_probe(h.content(), h.options());
    if (c.cycles_before_end > 0) {
      ASSERT_TRUE(h.run_until_sleep(c.cycles_before_end, up));
      h.backend().end_loop();
    }
    {
      std::lock_guard lock(h.recorder().mutex);
      h.recorder().addresses = c.after_end;
      // A probe that did not end would now keep cycling and raise the resolution count the final
      // check compares.
      h.recorder().hold_at = 1000;
    }
    h.recorder().changed.notify_all();
    ASSERT_TRUE(h.wait_probe_gone());
    std::lock_guard lock(h.recorder().mutex);
    EXPECT_EQ(h.recorder().resolves, c.resolves_expected) << "no cycle after the failed message";
  }
}

}  // namespace
