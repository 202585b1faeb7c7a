/*
 * Exercises the toolkit core on the in-memory backend, which has no event loop of its own: each
 * test that needs one builds an application and then drives its backend by hand through pump_until
 * and end_loop. The handle tests treat labels as the key for finding windows and web views. They
 * check that handles which outlive their window answer with errors, and that calls from other
 * threads run only while the main thread pumps and fail once the loop has ended. Further tests pin
 * down managed state per type, the fatal stop, plugin registration and initialisation order,
 * thread stack size and the shell page URL.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "toolkit/app.hpp"
#include "toolkit/testing/memory_backend.hpp"
#include "toolkit/thread.hpp"

namespace {

// Pairs the application with a raw view of its backend. The unique_ptr is moved into the builder,
// so this pointer is the tests' only way to drive the loop and inspect what the backend recorded.
struct Built {
  tk::testing::MemoryBackend* backend;
  std::optional<tk::Application> app;
};

// The raw pointer is taken before the move, because the unique_ptr is empty afterwards.
// EXPECT_TRUE is used because ASSERT_* macros only compile in functions returning void.
Built build_app() {
  auto backend = tk::testing::make_memory_backend();
  auto* raw = backend.get();
  tk::AppBuilder builder(std::move(backend));
  tk::ApplicationContext ctx;
  auto app = builder.build(std::move(ctx));
  EXPECT_TRUE(app.ok());
  return {raw, std::move(*app)};
}

// The label set here is the key that find_window and find_web_view look up later. value() takes
// the result without checking it, so callers expect the build to succeed.
tk::AppWindow make_window(const tk::ApplicationHandle& app, const std::string& label) {
  tk::WindowBuilder b;
  b.attributes.label = label;
  return app.build_window(b).value();
}

// Destroying the window also removes the web view created inside it under the same label. Every
// later call through the stale handles must report an error.
TEST(Handles, a_handle_outliving_its_window_answers_not_found) {
  auto built = build_app();
  auto app = built.app->handle();
  auto window = make_window(app, "main");
  auto view = app.add_child_web_view(window, tk::WebViewBuilder("main", "about:blank"), {0, 0}, {10, 10}).value();
  ASSERT_TRUE(window.destroy().ok());
  EXPECT_FALSE(app.find_window("main").has_value());
  EXPECT_FALSE(app.find_web_view("main").has_value());
  EXPECT_FALSE(window.show().ok());
  EXPECT_FALSE(view.eval("1").ok());
  EXPECT_FALSE(view.url().ok());
}

// The first window keeps the label "main", so a second builder asking for that label is refused.
TEST(Handles, labels_are_unique) {
  auto built = build_app();
  auto app = built.app->handle();
  make_window(app, "main");
  tk::WindowBuilder again;
  again.attributes.label = "main";
  EXPECT_FALSE(app.build_window(again).ok());
}

// The worker's eval is only queued, but url() blocks until the main thread serves it. queried
// becomes true only after url() returns, so pump_until keeps the loop turning exactly until the
// blocked query has been answered; without pumping, the worker would wait forever.
TEST(Handles, calls_from_another_thread_run_on_the_main_thread_and_fail_once_the_loop_ended) {
  auto built = build_app();
  auto app = built.app->handle();
  auto window = make_window(app, "main");
  auto view = app.add_child_web_view(window, tk::WebViewBuilder("main", "about:blank"), {0, 0}, {10, 10}).value();

  std::atomic<bool> queried{false};
  tk::Result<std::string> url = tk::make_error("unset");
  std::thread worker([&] {
    // ASSERT_TRUE inside the lambda returns from the lambda only, not from the test.
    ASSERT_TRUE(view.eval("a()").ok());  // queued, not waited for
    url = view.url();                    // waits for the main thread
    queried = true;
  });
  ASSERT_TRUE(built.backend->pump_until([&] { return queried.load(); }));
  worker.join();
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "about:blank");
  // The queued eval did run on the main thread during the pumping, even though the worker never
  // waited for it.
  EXPECT_EQ(built.backend->evaluated_scripts("main"), std::vector<std::string>{"a()"});

  // From here on, posted work has no loop to run it, so queued calls and blocking queries from
  // another thread must both fail at once.
  built.backend->end_loop();
  std::thread late([&] {
    EXPECT_FALSE(view.eval("b()").ok());
    EXPECT_FALSE(view.url().ok());
    EXPECT_FALSE(app.post_to_main_thread([] {}).ok());
  });
  late.join();
}

TEST(Handles, a_query_waiting_when_the_loop_ends_fails_instead_of_hanging) {
  auto built = build_app();
  auto app = built.app->handle();
  auto window = make_window(app, "main");
  // Nothing pumps while the worker waits, so only end_loop can release it, and its query must then
  // fail.
  std::thread worker([&] { EXPECT_FALSE(window.inner_size().ok()); });
  // Whether the query is queued yet or not, the loop ends without running it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  built.backend->end_loop();
  worker.join();
}

// The first value registered for a type wins: manage_state reports false for the second int and
// keeps 41. A type that was never registered gives nullptr.
TEST(ManagedState, a_second_value_of_a_type_is_discarded) {
  auto built = build_app();
  auto app = built.app->handle();
  EXPECT_TRUE(app.manage_state(41));
  EXPECT_FALSE(app.manage_state(42));
  ASSERT_NE(app.state<int>(), nullptr);
  EXPECT_EQ(*app.state<int>(), 41);
  EXPECT_EQ(app.state<double>(), nullptr);
}

// On the builder a duplicate type is fatal rather than a false return. The threadsafe death-test
// style re-runs the test binary for the child instead of forking a process that may already hold
// threads.
TEST(ManagedState, a_duplicate_registered_on_the_builder_is_a_fatal_stop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tk::AppBuilder b(tk::testing::make_memory_backend());
        b.manage_state(1);
        b.manage_state(2);
      },
      ::testing::ExitedWithCode(tk::kFatalExitCode), "already managed");
}

// No signal, so no core dump and no crash report: a message and an exit code.
TEST(FatalStop, from_any_thread_prints_its_message_and_exits_with_the_fatal_code) {
  // The regex is anchored at both ends, so the child's stderr must hold exactly the message and
  // one newline, with no prefix or stack trace.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread worker([] { tk::fatal("stopped from a worker: some reason"); });
        worker.join();
      },
      ::testing::ExitedWithCode(tk::kFatalExitCode), "^stopped from a worker: some reason\n$");
}

// Names are checked when a plugin is added: a repeat of "a" is refused, and "core" is refused
// although it was never added.
TEST(Builder, refuses_a_reserved_or_repeated_service_name) {
  struct Named : tk::Plugin {
    std::string n;
    explicit Named(std::string s) : n(std::move(s)) {}
    std::string name() const override { return n; }
    tk::Status initialize(const tk::ApplicationHandle&) override { return {}; }
  };
  tk::AppBuilder b(tk::testing::make_memory_backend());
  EXPECT_TRUE(b.add_plugin(std::make_unique<Named>("a")).ok());
  EXPECT_FALSE(b.add_plugin(std::make_unique<Named>("a")).ok());
  EXPECT_FALSE(b.add_plugin(std::make_unique<Named>("core")).ok());
}

// order is static because a local class may use the enclosing function's static variables but not
// its automatic ones. clear() resets it in case the test runs more than once in the same process.
TEST(Builder, initialises_services_in_registration_order_and_stops_at_a_failure) {
  static std::vector<std::string> order;
  order.clear();
  struct Step : tk::Plugin {
    std::string n;
    bool fail;
    Step(std::string s, bool f) : n(std::move(s)), fail(f) {}
    std::string name() const override { return n; }
    tk::Status initialize(const tk::ApplicationHandle&) override {
      order.push_back(n);
      if (fail) return tk::make_error("boom");
      return {};
    }
  };
  tk::AppBuilder b(tk::testing::make_memory_backend());
  ASSERT_TRUE(b.add_plugin(std::make_unique<Step>("one", false)).ok());
  ASSERT_TRUE(b.add_plugin(std::make_unique<Step>("two", true)).ok());
  ASSERT_TRUE(b.add_plugin(std::make_unique<Step>("three", false)).ok());
  auto app = b.build(tk::ApplicationContext{});
  ASSERT_FALSE(app.ok());
  // The builder's error carries the plugin's name as a prefix, and "three" is never initialised
  // because initialisation stops at the first failure.
  EXPECT_EQ(app.error().message, "two: boom");
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
}

// pthread_getattr_np reports the stack of the running thread. The check is GE because the size
// reported may be rounded up from the 8 MiB asked for.
TEST(Thread, runs_its_body_on_a_stack_of_the_size_asked) {
  std::size_t seen = 0;
  auto t = tk::spawn_thread("sized", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_GE(seen, 8u * 1024 * 1024);
}

// Any number of leading slashes is dropped, so "//index.html" yields the same URL as "index.html".
TEST(ShellPageUrl, drops_leading_slashes) {
  EXPECT_EQ(tk::shell_page_url("index.html"), "webshell://localhost/index.html");
  EXPECT_EQ(tk::shell_page_url("//index.html"), "webshell://localhost/index.html");
}

}  // namespace
