#pragma once

// The application as the sign-in sees it: a recording system browser whose
// gate runs on a clock the test moves, a sleeper that the test moves on, window "main" with its content web view,
// and AuthState registered with these settings.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "auth/auth_state.hpp"
#include "auth/credential_events.hpp"
#include "recording_opener.hpp"
#include "toolkit/services.hpp"

namespace lumivane::testing {

// Each sleep waits until the test releases it; sleeps are numbered from 0.
class GateSleeper {
 public:
  std::function<void(std::chrono::seconds)> sleeper() {
    return [this](std::chrono::seconds d) {
      std::unique_lock lock(mutex_);
      const std::size_t n = requested_.size();
      requested_.push_back(d);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_.count(n) != 0; });
      woken_.push_back(n);
      cv_.notify_all();
    };
  }
  void release(std::size_t n) {
    std::lock_guard lock(mutex_);
    released_.insert(n);
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  bool wait_requested(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requested_.size() >= count; });
  }
  bool wait_woken(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(woken_.begin(), woken_.end(), n) != woken_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> requested_;
  std::set<std::size_t> released_;
  std::vector<std::size_t> woken_;
};

struct RecordingBrowser {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> failure;  // set: every opening fails with it

  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
};

class SignInHarness {
 public:
  explicit SignInHarness(std::string exchange_url = "http://127.0.0.1:9/exchangeNativeSession",
                         bool register_auth_state = true)
      : browser_(std::make_shared<RecordingBrowser>()), sleeper_(std::make_shared<GateSleeper>()),
        fixture_(minimal_context(), services(browser_, clock_)) {
    if (register_auth_state) {
      auth::SignInSettings settings;
      settings.sleep = [s = sleeper_](std::chrono::seconds d) { s->sleeper()(d); };
      settings.exchange_url = std::move(exchange_url);
      settings.exchange_timeout = std::chrono::milliseconds(5000);
      app().manage_state(auth::AuthState(std::move(settings)));
    }
  }
  // Time-outs never released stay asleep: nothing of theirs reaches a later test.
  ~SignInHarness() { fixture_.backend().end_loop(); }

  tk::ApplicationHandle app() { return fixture_.app(); }
  tk::testing::MemoryBackend& backend() { return fixture_.backend(); }
  RecordingBrowser& browser() { return *browser_; }
  GateSleeper& sleeper() { return *sleeper_; }
  ManualClock& clock() { return clock_; }

  // Window "main" with its content web view on this page.
  void open_main_window(const std::string& page = "https://app.lumivane.example/home") {
    tk::WindowBuilder builder;
    builder.attributes.label = "main";
    auto window = app().build_window(builder);
    ASSERT_TRUE(window.ok());
    tk::WebViewBuilder content("main", page);
    content.on_navigation([](const std::string&) { return true; });  // the page moves on by itself
    auto view = app().add_child_web_view(*window, std::move(content), {0, 32}, {1280, 768});
    ASSERT_TRUE(view.ok());
    backend().window("main")->operations.clear();
  }
  // The user pressing a key or a button in window "main".
  void press() { backend().inject_user_input(*backend().window_id("main")); }
  void show_page(const std::string& url) {
    ASSERT_TRUE(backend().simulate_navigation(*backend().web_view_id("main"), url));
  }
  std::vector<std::string> scripts() { return backend().evaluated_scripts("main"); }
  // Pumps the main thread until the content web view got `script`.
  bool wait_for_script(const std::string& script) {
    return backend().pump_until([&] {
      auto s = scripts();
      return std::find(s.begin(), s.end(), script) != s.end();
    });
  }
  std::optional<auth::PendingSignIn> pending() {
    auto* auth = app().state<auth::AuthState>();
    if (auth == nullptr) return std::nullopt;
    std::lock_guard lock(auth->mutex);
    return auth->pending;
  }

 private:
  static std::vector<std::unique_ptr<tk::Plugin>> services(std::shared_ptr<RecordingBrowser> browser,
                                                          const ManualClock& clock) {
    std::vector<std::unique_ptr<tk::Plugin>> out;
    out.push_back(std::make_unique<tk::SystemOpener>(
        [browser](const std::string& url) -> tk::Status {
          std::lock_guard lock(browser->mutex);
          if (browser->failure) return tk::make_error(*browser->failure);
          browser->opened.push_back(url);
          return {};
        },
        clock.clock()));
    return out;
  }

  ManualClock clock_;
  std::shared_ptr<RecordingBrowser> browser_;
  std::shared_ptr<GateSleeper> sleeper_;
  AppFixture fixture_;
};

}  // namespace lumivane::testing
