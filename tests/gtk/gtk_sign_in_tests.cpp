// Sign-in requests on the real engine, judged by the application's own
// handlers: a frame that nobody touched cannot void the sign-in under way.

#include <thread>

#include "auth/auth_state.hpp"
#include "content_view_fixture.hpp"

namespace tk::gtk::testing {
namespace {

class SignInOnTheEngine : public ContentViewOnTheEngine {
 protected:
  void SetUp() override {
    ContentViewOnTheEngine::SetUp();
    // The time-outs never wake: nothing of them outlives the test.
    lumivane::auth::SignInSettings settings;
    settings.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::hours(24)); };
    app->handle().manage_state(lumivane::auth::AuthState(std::move(settings)));
  }

  std::optional<lumivane::auth::PendingSignIn> pending() {
    auto* auth = app->handle().state<lumivane::auth::AuthState>();
    std::lock_guard lock(auth->mutex);
    return auth->pending;
  }
};

TEST_F(SignInOnTheEngine, a_frame_nobody_touched_asking_for_the_sign_in_in_a_loop_starts_it_once) {
  site.pages["/frame.html"] = {
      "<script>let n = 0;"
      "const t = setInterval(() => {"
      "  window.open('https://account.idp.example/signin?n=' + n);"
      "  if (++n === 12) { clearInterval(t); parent.postMessage('done', '*'); }"
      "}, 150);</script>",
      ""};
  site.pages["/top.html"] = {"<body><script>addEventListener('message', (e) => { window.got = e.data; });</script>"
                             "<iframe src='" + site.b("/frame.html") + "'></iframe></body>",
                             ""};
  WebKitWebView* view = open(site.a("/top.html"));
  ASSERT_NE(view, nullptr);
  // Time is no obstacle here: the gate's pause has always passed.
  ASSERT_TRUE(pump_until(
      [&] {
        gate_clock.pass_the_pause();
        return run_js(view, "String(window.got)") == "done";
      },
      std::chrono::seconds(60)));
  const std::string waits = "[WARN][lumivane_desktop_lib::auth] connexion non demarree: une connexion est deja en cours";
  ASSERT_TRUE(pump_until([&] { return lines_with(waits).size() >= 11; }));

  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("https://app.lumivane.example/native/login?challenge=", 0), 0u) << opened[0];
  const auto first = pending();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(opened[0].find("&state=" + first->state + "&"), std::string::npos);
  EXPECT_EQ(lines_with(waits).size(), 11u);
  EXPECT_EQ(lines_with("connexion demarree").size(), 1u);
  EXPECT_TRUE(blocked_lines().empty()) << blocked_lines().front();

  EXPECT_EQ(*backend->web_view_url(web_view_id), site.a("/top.html"));
}

}  // namespace
}  // namespace tk::gtk::testing
