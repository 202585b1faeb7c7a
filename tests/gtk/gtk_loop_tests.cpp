// The GTK backend's event loop and main-thread posting.

#include <atomic>
#include <thread>

#include "gtk_test_support.hpp"

namespace tk::gtk::testing {
namespace {

TEST_F(GtkBackendTest, posted_tasks_run_in_order_and_post_fails_after_the_loop_has_ended) {
  std::vector<int> order;
  std::atomic<bool> from_thread_ran{false};
  bool ready_on_main = false;
  // run calls the callback on the main thread, then keeps the loop going until quit; its result is
  // the code given to quit, here 7 from the task the thread posts.
  int code = backend->run([&] {
    ready_on_main = backend->is_main_thread();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(backend->post([&order, i] { order.push_back(i); }));
    std::thread t([&] {
      EXPECT_FALSE(backend->is_main_thread());
      EXPECT_TRUE(backend->post([&] {
        from_thread_ran = true;
        backend->quit(7);
      }));
    });
    // The join holds the main thread until the thread's task is queued, behind the five earlier
    // ones, so quit runs last and order is complete.
    t.join();
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ready_on_main);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(from_thread_ran);

  bool late_ran = false;
  // Once run has returned, post refuses from any thread, and the pump shows nothing was queued
  // anyway.
  EXPECT_FALSE(backend->post([&] { late_ran = true; }));
  std::thread t([&] { EXPECT_FALSE(backend->post([&] { late_ran = true; })); });
  t.join();
  pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late_ran);
}

TEST_F(GtkBackendTest, tasks_still_queued_when_the_loop_ends_are_dropped) {
  bool second_ran = false;
  int code = backend->run([&] {
    // quit comes first and post still accepts the task, but the loop ends before it runs.
    backend->quit(0);
    EXPECT_TRUE(backend->post([&] { second_ran = true; }));
  });
  EXPECT_EQ(code, 0);
  pump_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_ran);
}

TEST(GtkBackendInit, init_without_a_display_fails_with_a_text) {
  // A fresh process: this one keeps its display for the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process passes only if init fails with the display text on stderr and post then refuses.
  EXPECT_EXIT(
      {
        g_unsetenv("DISPLAY");
        g_unsetenv("WAYLAND_DISPLAY");
        GtkBackend b;
        auto st = b.init({});
        std::fprintf(stderr, "%s\n", st.ok() ? "initialised" : st.error().message.c_str());
        std::exit(st.ok() || b.post([] {}) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "cannot open a display");
}

}  // namespace
}  // namespace tk::gtk::testing
