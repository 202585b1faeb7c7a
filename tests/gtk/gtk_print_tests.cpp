// window.print() on the real engine, judged by the application's own print
// handler: which requests reach it, what it logs, and whether a print dialog
// really shows. Pages report through their title: a script evaluated from
// here would count as a user's action in the page.

#include <algorithm>

#include "gtk_test_support.hpp"
#include "log_capture.hpp"
#include "loopback_site.hpp"
#include "navigation/print.hpp"

namespace tk::gtk::testing {
namespace {

constexpr const char* kReceiptButton =
    "<button id='receipt' style='position:fixed;left:0;top:0;width:160px;height:120px' "
    "onclick='print(); document.title = \"receipt-asked\"'>print receipt</button>";

class PrintOnTheEngine : public GtkBackendTest {
 protected:
  void SetUp() override {
    GtkBackendTest::SetUp();
    // The dialog runs a loop of its own: a source of the main context
    // finds it there, counts it and cancels it.
    watcher_ = g_timeout_add(20, &PrintOnTheEngine::cancel_print_dialogs, this);
  }
  void TearDown() override {
    g_source_remove(watcher_);
    if (seen_dialog_ != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(seen_dialog_), reinterpret_cast<gpointer*>(&seen_dialog_));
    }
    GtkBackendTest::TearDown();
  }

  // The top page, served as an own page, in a window of its own; without a
  // print hook when `hooked` is false.
  WebKitWebView* open(const std::string& body, bool hooked = true) {
    site.pages["/top.html"] = {"<!doctype html><body style='margin:0'>" + body + "</body>", ""};
    WindowAttributes wa;
    wa.decorations = false;
    window = make_window(wa);
    WebViewAttributes a;
    a.label = "main";
    a.url = site.a("/top.html");
    if (hooked) {
      a.hooks.on_print = [this](const PrintRequest& r) {
        requests.push_back(r);
        return lumivane::navigation::handle_print(r);
      };
    }
    a.hooks.on_title_changed = [this](const std::string& t) { titles.push_back(t); };
    WebViewId id = add_view(window, a, {0, 0, 600, 400});
    WebKitWebView* view = native(id);
    view_ = view;
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
    return view;
  }

  bool titled(const std::string& title) const {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  }

  // The pointer to this point of the window. A move to where the pointer
  // already is never reports, and --sync would wait for it.
  void pointer_to(int x, int y) {
    int ox = 0, oy = 0, px = 0, py = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(backend->native_window(window))), &ox, &oy);
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())), nullptr,
                            &px, &py);
    if (px == ox + x && py == oy + y) return;
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(ox + x), std::to_string(oy + y)}));
  }

  // A real click of the pointer at this point of the window.
  void click_at(int x, int y) {
    pointer_to(x, y);
    ASSERT_TRUE(xdotool({"click", "1"}));
  }

  // What the handler saw of a refused print: the engine's own request,
  // without a user's action, for the top document; one log line; no dialog.
  void expect_refused(std::size_t count) {
    const std::string top = site.a("/top.html");
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(requests.size(), count);
    for (const auto& r : requests) {
      EXPECT_EQ(r.url, top);
      EXPECT_FALSE(r.user_action);
    }
    EXPECT_EQ(log.lines("lumivane_desktop_lib"),
              std::vector<std::string>(count, "[WARN][lumivane_desktop_lib] impression bloquée: " + top));
  }

  // Counts each print dialog once and cancels it; with `hold_open` set, only
  // once the page has answered a script, so that whatever the page had
  // asked before reached the backend while the dialog was open (or when the
  // page cannot answer: an engine's dialog holds the page).
  static gboolean cancel_print_dialogs(gpointer data) {
    auto* self = static_cast<PrintOnTheEngine*>(data);
    const GType dialog_type = g_type_from_name("GtkPrintUnixDialog");
    if (dialog_type == 0) return G_SOURCE_CONTINUE;  // none was ever made
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      auto* widget = GTK_WIDGET(l->data);
      if (!G_TYPE_CHECK_INSTANCE_TYPE(widget, dialog_type) || !gtk_widget_get_visible(widget)) continue;
      if (widget != self->seen_dialog_) {
        self->seen_dialog_ = widget;
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&self->seen_dialog_));
        ++self->dialogs;
        if (self->hold_open) {
          self->page_answered_ = false;
          self->held_since_ = std::chrono::steady_clock::now();
          webkit_web_view_evaluate_javascript(
              self->view_, "1", -1, nullptr, nullptr, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer me) {
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value != nullptr) g_object_unref(value);
                static_cast<PrintOnTheEngine*>(me)->page_answered_ = true;
              },
              self);
        }
      }
      if (self->hold_open && !self->page_answered_ &&
          std::chrono::steady_clock::now() - self->held_since_ < std::chrono::seconds(15)) {
        continue;
      }
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
  }

  LoopbackSite site;
  WindowId window = 0;
  std::vector<PrintRequest> requests;
  std::vector<std::string> titles;
  int dialogs = 0;
  bool hold_open = false;
  lumivane::testing::LogCapture log{"print-engine"};

 private:
  guint watcher_ = 0;
  WebKitWebView* view_ = nullptr;
  GtkWidget* seen_dialog_ = nullptr;  // cleared when that dialog is gone
  bool page_answered_ = false;
  std::chrono::steady_clock::time_point held_since_;
};

TEST_F(PrintOnTheEngine, a_click_on_the_top_pages_print_button_shows_one_print_dialog) {
  open(kReceiptButton);
  click_at(80, 60);
  ASSERT_TRUE(pump_until([&] { return dialogs > 0; })) << "no print dialog";
  ASSERT_TRUE(pump_until([&] { return titled("receipt-asked"); }));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, site.a("/top.html"));
  EXPECT_TRUE(requests[0].user_action);
  EXPECT_TRUE(log.lines("lumivane_desktop_lib").empty());
  EXPECT_EQ(dialogs, 1);
}

TEST_F(PrintOnTheEngine, a_key_on_the_top_pages_print_button_shows_one_print_dialog) {
  open(std::string(kReceiptButton) + "<script>document.getElementById('receipt').focus();</script>");
  // The pointer over the window (the window manager gives it the focus), then the key.
  pointer_to(400, 300);
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}));
  ASSERT_TRUE(pump_until([&] { return dialogs > 0; })) << "no print dialog";
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].user_action);
  EXPECT_TRUE(log.lines("lumivane_desktop_lib").empty());
}

TEST_F(PrintOnTheEngine, the_top_pages_print_on_a_timer_shows_nothing_and_is_logged) {
  open("<script>setTimeout(() => { print(); document.title = 'printed'; }, 50);</script>");
  ASSERT_TRUE(pump_until([&] { return titled("printed"); }));
  expect_refused(1);
}

TEST_F(PrintOnTheEngine, frames_of_another_site_and_of_the_same_site_printing_on_timers_show_nothing) {
  const std::string frame = "<script>let n = 0; const t = setInterval(() => { print(); "
                            "parent.postMessage('printed', '*'); if (++n === 3) clearInterval(t); }, 30);</script>";
  site.pages["/frame.html"] = {frame, ""};
  open("<iframe src='" + site.b("/frame.html") + "'></iframe><iframe src='" + site.a("/frame.html") +
       "'></iframe><script>let seen = 0; addEventListener('message', () => { "
       "if (++seen === 6) document.title = 'frames-printed'; });</script>");
  ASSERT_TRUE(pump_until([&] { return titled("frames-printed"); }));
  expect_refused(6);
}

TEST_F(PrintOnTheEngine, a_click_that_prints_a_child_frame_or_a_blank_frame_made_by_script_shows_nothing) {
  // The user's click counts for the top document alone, never for a frame it prints.
  site.pages["/child.html"] = {"<p>child</p>", ""};
  open("<button style='position:fixed;left:0;top:0;width:160px;height:120px' onclick='"
       "document.getElementById(\"child\").contentWindow.print();"
       "const blank = document.createElement(\"iframe\"); document.body.appendChild(blank);"
       "blank.contentWindow.print(); document.title = \"children-printed\"'>print</button>"
       "<iframe id='child' src='" + site.a("/child.html") + "'></iframe>");
  click_at(80, 60);
  ASSERT_TRUE(pump_until([&] { return titled("children-printed"); }));
  expect_refused(2);
}

TEST_F(PrintOnTheEngine, a_print_after_an_await_long_past_the_click_shows_nothing) {
  // The page waits until its own activation from the click has run out.
  open("<button style='position:fixed;left:0;top:0;width:160px;height:120px' onclick='(async () => {"
       "await new Promise((done) => { const t = setInterval(() => {"
       "if (!navigator.userActivation.isActive) { clearInterval(t); done(); } }, 50); });"
       "print(); document.title = \"late-printed\"; })()'>print later</button>");
  click_at(80, 60);
  ASSERT_TRUE(pump_until([&] { return titled("late-printed"); }, std::chrono::seconds(40)));
  expect_refused(1);
}

TEST_F(PrintOnTheEngine, a_page_going_round_its_print_gets_no_dialog_without_a_click_nor_with_one) {
  // The hand-over event sent by hand from a timer; then, on a click, the
  // editing command and a frame's own print called on the top window.
  site.pages["/child.html"] = {"<p>child</p>", ""};
  open("<button style='position:fixed;left:0;top:0;width:160px;height:120px' onclick='"
       "document.execCommand(\"print\"); document.getElementById(\"child\").contentWindow.print.call(window);"
       "document.title = \"clicked\"'>print</button><iframe id='child' src='" + site.a("/child.html") + "'></iframe>"
       "<script>setTimeout(() => { dispatchEvent(new Event('__tk_print')); document.title = 'sent'; }, 50);</script>");
  ASSERT_TRUE(pump_until([&] { return titled("sent"); }));
  click_at(80, 60);
  ASSERT_TRUE(pump_until([&] { return titled("clicked"); }));
  expect_refused(3);
}

TEST_F(PrintOnTheEngine, fifty_prints_from_one_click_while_its_dialog_is_open_show_that_dialog_alone) {
  hold_open = true;
  WebKitWebView* view = open("<button style='position:fixed;left:0;top:0;width:160px;height:120px' onclick='"
                             "for (let i = 0; i < 50; i++) print(); document.title = \"printed\"'>print</button>");
  click_at(80, 60);
  ASSERT_TRUE(pump_until([&] { return titled("printed") && dialogs > 0; }));
  ASSERT_TRUE(run_js(view, "1").has_value());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(dialogs, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].user_action);
}

TEST_F(PrintOnTheEngine, without_a_print_hook_not_even_a_click_shows_a_print_dialog) {
  WebKitWebView* view = open(std::string(kReceiptButton) +
                                 "<script>setTimeout(() => { print(); document.title = 'timer-asked'; }, 50);</script>",
                             false);
  ASSERT_TRUE(pump_until([&] { return titled("timer-asked"); }));
  click_at(80, 60);
  ASSERT_TRUE(pump_until([&] { return titled("receipt-asked"); }));
  // The page's messages sent before this answer have been handled, and
  // whatever they started is due now.
  ASSERT_TRUE(run_js(view, "1").has_value());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(dialogs, 0);
}

}  // namespace
}  // namespace tk::gtk::testing
