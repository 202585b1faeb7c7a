// What a page can make a web view show, on the real engine: drops into a web
// view that refuses them, the history steps of the application against the
// page's own, and a web view without a navigation hook.

#include <algorithm>
#include <stdexcept>

#include "gtk_history_moves.hpp"
#include "gtk_test_support.hpp"
#include "loopback_site.hpp"

namespace tk::gtk::testing {
namespace {

// Runs an X client on the test's display while the loop keeps running, so
// that the input it sends is handled as it comes.
bool run_x_client(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return false;
  }
  struct Exit {
    bool done = false;
    int status = 0;
  } exit;
  g_child_watch_add(
      pid,
      [](GPid child, gint status, gpointer data) {
        auto* e = static_cast<Exit*>(data);
        e->done = true;
        e->status = status;
        g_spawn_close_pid(child);
      },
      &exit);
  if (!pump_until([&] { return exit.done; }, std::chrono::seconds(30))) return false;
  return g_spawn_check_wait_status(exit.status, nullptr);
}

// A point of a widget on the screen.
std::pair<int, int> on_screen(GtkWidget* widget, int x, int y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + tx, oy + ty};
}

std::string text(int n) { return std::to_string(n); }

struct DropCase {
  const char* name;
  bool drag_drop;
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

class DropOntoAWebView : public GtkBackendTest, public ::testing::WithParamInterface<DropCase> {};

// A link dragged with the mouse from one web view onto another, as a user
// would drag it from the content onto the title bar.
TEST_P(DropOntoAWebView, a_dropped_link_reaches_the_target_only_when_it_takes_drops) {
  pages["/bar.html"] = {"<body id='bar' style='margin:0;height:100vh;background:#123'><script>window.dragEvents = 0;"
                        "for (const t of ['dragenter', 'dragover', 'drop'])"
                        "  addEventListener(t, () => { window.dragEvents++; });</script></body>"};
  pages["/content.html"] = {"<body style='margin:0'><a id='l' href='tkapp://localhost/dropped.html' "
                            "style='display:block;height:100vh;background:#0f0'>link</a></body>"};
  pages["/dropped.html"] = {"<body id='dropped'>dropped</body>"};
  WindowAttributes wa;
  wa.width = 600;
  wa.height = 400;
  WindowId w = make_window(wa);
  std::vector<std::string> asked;
  WebViewAttributes bar;
  bar.label = "bar";
  bar.url = url("/bar.html");
  bar.drag_drop = GetParam().drag_drop;
  bar.focus = false;
  // Admits everything: whatever the drop does must show here or on screen.
  bar.hooks.on_navigation = [&](const std::string& u) {
    asked.push_back(u);
    return true;
  };
  WebViewId b = add_view(w, bar, {0, 0, 600, 100});
  WebViewAttributes content;
  content.label = "content";
  content.url = url("/content.html");
  WebViewId c = add_view(w, content, {0, 100, 600, 300});
  ASSERT_TRUE(pump_until([&] {
    return gtk_widget_get_mapped(GTK_WIDGET(native(b))) && gtk_widget_get_mapped(GTK_WIDGET(native(c)));
  }));
  pump_for(std::chrono::milliseconds(300));
  asked.clear();

  auto [fx, fy] = on_screen(GTK_WIDGET(native(c)), 300, 150);
  auto [tx, ty] = on_screen(GTK_WIDGET(native(b)), 300, 50);
  std::vector<std::string> drag = {"xdotool", "mousemove", text(fx), text(fy), "sleep", "0.3", "mousedown", "1"};
  for (int step = 1; step <= 10; ++step) {
    for (auto& part : {std::string("sleep"), std::string("0.05"), std::string("mousemove"),
                       text(fx + (tx - fx) * step / 10), text(fy + (ty - fy) * step / 10)}) {
      drag.push_back(part);
    }
  }
  for (auto& part : {"sleep", "0.5", "mouseup", "1"}) drag.push_back(part);
  ASSERT_TRUE(run_x_client(drag));
  pump_for(std::chrono::milliseconds(1500));

  const std::string dropped = url("/dropped.html");
  if (GetParam().drag_drop) {
    // The drag did reach the target: it navigates to the dropped link.
    EXPECT_TRUE(pump_until([&] { return run_js(native(b), "document.body && document.body.id") == "dropped"; }));
    EXPECT_EQ(asked, std::vector<std::string>{dropped});
  } else {
    EXPECT_EQ(*backend->web_view_url(b), url("/bar.html"));
    EXPECT_EQ(run_js(native(b), "document.body.id"), "bar");
    EXPECT_EQ(run_js(native(b), "String(window.dragEvents)"), "0") << "the page saw the drag";
    EXPECT_TRUE(asked.empty()) << asked.front();
  }
  EXPECT_EQ(*backend->web_view_url(c), url("/content.html"));
}

INSTANTIATE_TEST_SUITE_P(Targets, DropOntoAWebView,
                         ::testing::Values(DropCase{"takes_drops", true}, DropCase{"refuses_drops", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class HistorySteps : public GtkBackendTest {
 protected:
  // A local start page, then a remote page that the application loads.
  WebViewId open(bool with_hook) {
    pages["/start.html"] = {"<body id='start'>start</body>"};
    site.pages["/r.html"] = {"<body id='remote'>remote</body>", ""};
    WindowId w = make_window();
    WebViewAttributes a;
    a.label = "main";
    a.url = url("/start.html");
    if (with_hook) a.hooks.on_navigation = [](const std::string&) { return true; };
    WebViewId v = add_view(w, a);
    EXPECT_TRUE(backend->navigate(v, site.a("/r.html")).ok());
    EXPECT_TRUE(shows(v, site.a("/r.html")));
    return v;
  }

  // The page's own history.back(), once the engine has decided it: the
  // history moves to its target before the decision and back after a refusal.
  void page_steps_back_and_is_refused(WebViewId v, const std::string& stays_on) {
    HistoryMoves moves(native(v));
    ASSERT_TRUE(backend->eval(v, "window.marker = 'kept'; history.back();").ok());
    ASSERT_TRUE(pump_until([&] { return moves.count() >= 2 && moves.current() == stays_on; }));
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*backend->web_view_url(v), stays_on);
    EXPECT_EQ(run_js(native(v), "document.body.id"), "remote");
    EXPECT_EQ(run_js(native(v), "window.marker"), "kept");
  }

  // Waits until the web view's document is the one at this URL.
  bool shows(WebViewId v, const std::string& u) {
    return pump_until([&] { return run_js(native(v), "document.readyState === 'complete' && location.href") == u; });
  }

  LoopbackSite site;
};

TEST_F(HistorySteps, after_the_applications_step_onto_a_same_document_entry_the_page_cannot_walk_into_the_local_page) {
  WebViewId v = open(true);
  HistoryMoves moves(native(v));
  ASSERT_TRUE(backend->eval(v, "history.pushState({}, '', '/r2');").ok());
  ASSERT_TRUE(pump_until([&] { return *backend->web_view_url(v) == site.a("/r2"); }));
  // The title bar's back: onto the same document, so no navigation is decided.
  int before = moves.count();
  ASSERT_TRUE(backend->go_back(v).ok());
  ASSERT_TRUE(pump_until([&] { return moves.count() > before && moves.current() == site.a("/r.html"); }));
  ASSERT_TRUE(pump_until([&] { return *backend->web_view_url(v) == site.a("/r.html"); }));
  page_steps_back_and_is_refused(v, site.a("/r.html"));

  // The application itself still can.
  ASSERT_TRUE(backend->go_back(v).ok());
  EXPECT_TRUE(shows(v, url("/start.html")));
}

// The application's step ends with the commit it brings: the local page it
// landed on may move on, and its history stays the application's to walk.
TEST_F(HistorySteps, after_the_applications_back_onto_the_local_page_that_then_moves_on_the_page_cannot_walk_into_it) {
  WebViewId v = open(true);
  ASSERT_TRUE(backend->go_back(v).ok());
  ASSERT_TRUE(shows(v, url("/start.html")));
  // The local page moves on by itself, as the start page does once the application answers.
  site.pages["/next.html"] = {"<body id='remote'>next</body>", ""};
  ASSERT_TRUE(backend->eval(v, "location.href = '" + site.a("/next.html") + "';").ok());
  ASSERT_TRUE(shows(v, site.a("/next.html")));
  page_steps_back_and_is_refused(v, site.a("/next.html"));

  ASSERT_TRUE(backend->go_back(v).ok());
  EXPECT_TRUE(shows(v, url("/start.html")));
}

// A step whose load fails before anything commits ends all the same: the
// page it left stays, and the page's own step is no step of the application.
TEST_F(HistorySteps, after_the_applications_back_onto_a_page_whose_server_has_gone_the_page_cannot_walk_into_the_local_page) {
  pages["/start.html"] = {"<body id='start'>start</body>"};
  auto gone = std::make_unique<LoopbackSite>();
  gone->pages["/r.html"] = {"<body id='gone'>gone</body>", "", /*no_store=*/true};
  site.pages["/r.html"] = {"<body id='remote'>remote</body>", ""};
  const std::string unreachable = gone->a("/r.html");
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/start.html");
  a.hooks.on_navigation = [](const std::string&) { return true; };
  std::vector<std::string> failed;
  // The page stays, no error page: nothing commits after the failure.
  a.hooks.on_load_failed = [&failed](const std::string& u) {
    failed.push_back(u);
    return true;
  };
  WebViewId v = add_view(w, a);
  // Out of the page cache, a step back onto the entry asks its server again.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(native(v)), FALSE);
  ASSERT_TRUE(backend->navigate(v, unreachable).ok());
  ASSERT_TRUE(shows(v, unreachable));
  ASSERT_TRUE(backend->navigate(v, site.a("/r.html")).ok());
  ASSERT_TRUE(shows(v, site.a("/r.html")));
  gone.reset();

  // The title bar's back never reaches its target.
  ASSERT_TRUE(backend->go_back(v).ok());
  ASSERT_TRUE(pump_until([&] {
    return failed == std::vector<std::string>{unreachable} && *backend->web_view_url(v) == site.a("/r.html");
  }));
  page_steps_back_and_is_refused(v, site.a("/r.html"));
}

TEST_F(HistorySteps, without_a_navigation_hook_only_the_application_moves_the_web_view) {
  WebViewId v = open(false);
  EXPECT_EQ(*backend->web_view_url(v), site.a("/r.html")) << "the application's load is followed";
  site.pages["/other.html"] = {"<body id='other'>other</body>", ""};
  pages["/local.html"] = {"<body id='local'>local</body>"};
  // Each move is awaited where it shows: its request reached the server, and
  // the page is still the one it was.
  auto served_count = [&](const std::string& path) { return std::count(site.served.begin(), site.served.end(), path); };
  auto still_remote = [&] { return run_js(native(v), "document.body.id + ':' + window.marker") == "remote:kept"; };
  ASSERT_TRUE(backend->eval(v, "window.marker = 'kept'; document.body.innerHTML += \"<a id='l' href='" +
                                   site.a("/other.html") + "'>x</a>\"; document.getElementById('l').click();")
                  .ok());
  ASSERT_TRUE(pump_until([&] { return served_count("/other.html") == 1 && still_remote(); }));
  ASSERT_TRUE(backend->eval(v, "location.href = '" + site.b("/other.html") + "';").ok());
  ASSERT_TRUE(pump_until([&] { return served_count("/other.html") == 2 && still_remote(); }));
  // The engine itself keeps a remote page from a local one, and nothing shows
  // it did; the reload asked next takes the place of anything left of it.
  ASSERT_TRUE(backend->eval(v, "location.href = '" + url("/local.html") + "';").ok());
  const auto remote_loads = served_count("/r.html");
  ASSERT_TRUE(backend->eval(v, "location.reload();").ok());
  ASSERT_TRUE(pump_until([&] { return served_count("/r.html") > remote_loads && still_remote(); }));
  EXPECT_EQ(*backend->web_view_url(v), site.a("/r.html"));
  EXPECT_EQ(run_js(native(v), "document.body.id"), "remote");
  EXPECT_EQ(run_js(native(v), "window.marker"), "kept");
  EXPECT_EQ(std::count(site.served.begin(), site.served.end(), "/other.html"), 2) << "reached, then refused";

  // A remote entry behind it is no more reachable by the page than a local one.
  ASSERT_TRUE(backend->navigate(v, site.b("/r.html")).ok());
  ASSERT_TRUE(shows(v, site.b("/r.html")));
  page_steps_back_and_is_refused(v, site.b("/r.html"));

  // The application's own steps and reload are followed.
  ASSERT_TRUE(backend->go_back(v).ok());
  ASSERT_TRUE(shows(v, site.a("/r.html")));
  ASSERT_TRUE(backend->go_back(v).ok());
  ASSERT_TRUE(shows(v, url("/start.html")));
  ASSERT_TRUE(backend->go_forward(v).ok());
  ASSERT_TRUE(shows(v, site.a("/r.html")));
  const auto served = site.served.size();
  ASSERT_TRUE(backend->eval(v, "window.marker = 'old';").ok());
  ASSERT_TRUE(backend->reload(v).ok());
  EXPECT_TRUE(pump_until([&] { return site.served.size() > served; }));
  EXPECT_TRUE(pump_until([&] { return run_js(native(v), "String(window.marker)") == "undefined"; }));
  EXPECT_TRUE(shows(v, site.a("/r.html")));
}

TEST_F(GtkBackendTest, a_navigation_hook_that_throws_refuses_the_navigation) {
  pages["/start.html"] = {"<body id='start'>start</body>"};
  pages["/next.html"] = {"<body id='next'>next</body>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/start.html");
  int asked = 0;
  a.hooks.on_navigation = [&](const std::string& u) -> bool {
    if (u == url("/start.html")) return true;
    ++asked;
    throw std::runtime_error("hook failed");
  };
  WebViewId v = add_view(w, a);
  ASSERT_TRUE(backend->eval(v, "location.href = '/next.html';").ok());
  ASSERT_TRUE(pump_until([&] { return asked > 0; }));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(*backend->web_view_url(v), url("/start.html"));
  EXPECT_EQ(run_js(native(v), "document.body.id"), "start");
}

}  // namespace
}  // namespace tk::gtk::testing
