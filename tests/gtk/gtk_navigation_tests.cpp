// The navigation and new-window hooks on the real GTK backend.

#include "gtk_history_moves.hpp"

namespace tk::gtk::testing {
namespace {

TEST(PolicyPhase, web_and_local_schemes_wait_for_the_response_others_are_judged_at_once) {
  // Only schemes in this set are local: "lumivane" is missing from it and is judged at the
  // navigation action, like mailto.
  const std::set<std::string> local = {"webshell", "lumivane-chrome"};
  const std::vector<std::pair<std::string, PolicyPhase>> cases = {
      {"https", PolicyPhase::Response},         {"http", PolicyPhase::Response},
      {"data", PolicyPhase::Response},          {"blob", PolicyPhase::Response},
      {"about", PolicyPhase::Response},         {"webshell", PolicyPhase::Response},
      {"lumivane-chrome", PolicyPhase::Response}, {"mailto", PolicyPhase::NavigationAction},
      {"tel", PolicyPhase::NavigationAction},   {"sms", PolicyPhase::NavigationAction},
      {"lumivane", PolicyPhase::NavigationAction}, {"javascript", PolicyPhase::NavigationAction},
  };
  for (auto& [scheme, phase] : cases) EXPECT_EQ(policy_phase(scheme, local), phase) << scheme;
}

// One link for the refusal test: a name for the test instance and the href the page clicks.
struct RefusedLink {
  const char* name;
  std::string href;
};

class RefusedNavigation : public GtkBackendTest, public ::testing::WithParamInterface<RefusedLink> {};

TEST_P(RefusedNavigation, hook_cancels_the_link_and_the_page_stays_without_an_error_page) {
  const std::string href = GetParam().href;
  pages["/start.html"] = {"<body id='start'><a id='l' href='" + href + "'>go</a></body>"};
  pages["/refused.html"] = {"<body id='refused'>refused</body>"};
  std::vector<std::string> asked;
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/start.html");
  a.hooks.on_navigation = [&](const std::string& u) {
    asked.push_back(u);
    // Refuses every URL that contains "refused" or starts with "mailto:" (rfind at 0 checks the
    // prefix). The start page passes, so the first load goes ahead.
    return u.find("refused") == std::string::npos && u.rfind("mailto:", 0) != 0;
  };
  WebViewId v = add_view(w, a);
  ASSERT_TRUE(backend->eval(v, "window.marker = 'kept'; document.getElementById('l').click();").ok());
  // Waits until the hook has been asked about the clicked href. Earlier entries are the start
  // page's load.
  ASSERT_TRUE(pump_until([&] { return !asked.empty() && asked.back() == href; }));
  // Whatever the engine still does with the refused load, it has settled once a
  // fresh script round trip returns.
  pump_for(std::chrono::milliseconds(300));
  // The URL, the marker and the body id are all unchanged. The marker survives only in the same
  // document, so neither the target nor an error page replaced it.
  EXPECT_EQ(*backend->web_view_url(v), url("/start.html"));
  EXPECT_EQ(run_js(native(v), "window.marker"), "kept");
  EXPECT_EQ(run_js(native(v), "document.body.id"), "start");
  // The first question is the start page's own load, so the hook also judges what the application
  // loads itself.
  EXPECT_EQ(asked.front(), url("/start.html")) << "the first load is asked too";
}

INSTANTIATE_TEST_SUITE_P(Links, RefusedNavigation,
                         ::testing::Values(RefusedLink{"local_page", "tkapp://localhost/refused.html"},
                                           RefusedLink{"mail", "mailto:someone@lumivane.example"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GtkBackendTest, window_open_yields_no_window_and_asks_on_new_window_once) {
  pages["/opener.html"] = {"<a id='b' target='_blank' href='https://video.example/clip'>blank</a>"};
  std::vector<std::string> asked;
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/opener.html");
  a.hooks.on_new_window = [&](const NewWindowRequest& r) {
    asked.push_back(r.url);
    return true;  // even an allowed new window is never opened by the backend
  };
  WebViewId v = add_view(w, a);
  // Counts the top-level windows before the page asks for any, to compare afterwards. Only the
  // list is freed, because its windows belong to GTK.
  GList* before = gtk_window_list_toplevels();
  guint toplevels = g_list_length(before);
  g_list_free(before);

  // window.open gives the page null rather than a window object. The hook has already been asked
  // once by the time run_js returns, with no extra pumping.
  EXPECT_EQ(run_js(native(v), "String(window.open('https://payments.example/pay'))"), "null");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "https://payments.example/pay");

  ASSERT_TRUE(backend->eval(v, "document.getElementById('b').click();").ok());
  ASSERT_TRUE(pump_until([&] { return asked.size() >= 2; }));
  // The extra pump gives a second question about the same click time to arrive; the count must
  // still be two.
  pump_for(std::chrono::milliseconds(200));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "https://video.example/clip");

  GList* after = gtk_window_list_toplevels();
  // An unchanged toplevel count shows that neither request made a window, even though the hook
  // allowed both.
  EXPECT_EQ(g_list_length(after), toplevels);
  g_list_free(after);
  EXPECT_EQ(*backend->web_view_url(v), url("/opener.html"));
}

TEST_F(GtkBackendTest, page_history_cannot_walk_back_into_a_local_page_but_the_application_can) {
  pages["/one.html"] = {"<body id='one'><a id='l' href='/two.html'>two</a></body>"};
  pages["/two.html"] = {"<body id='two'>two</body>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/one.html");
  a.hooks.on_navigation = [](const std::string&) { return true; };
  WebViewId v = add_view(w, a);
  // A reference into the fixture's map, so later loads show up in it; before marks the count ahead
  // of the click.
  int& loads = finished_loads["main"];
  int before = loads;
  ASSERT_TRUE(backend->eval(v, "document.getElementById('l').click();").ok());
  // Waits for both a new finished load and the new URL, so the history holds one.html behind
  // two.html.
  ASSERT_TRUE(pump_until([&] { return loads > before && *backend->web_view_url(v) == url("/two.html"); }));
  ASSERT_TRUE(*backend->can_go_back(v));

  // The refused step moves the history to its target and back: the
  // application's step must not start while the page's is under way.
  HistoryMoves moves(native(v));
  // The page's own step back: moves.count() reaching two covers the move to the target and the
  // move back after the refusal.
  ASSERT_TRUE(backend->eval(v, "history.back();").ok());
  ASSERT_TRUE(pump_until([&] { return moves.count() >= 2 && moves.current() == url("/two.html"); }));
  EXPECT_EQ(*backend->web_view_url(v), url("/two.html"));
  EXPECT_EQ(run_js(native(v), "document.body.id"), "two");

  // The application's own step back is allowed onto the local page that the page itself could not
  // reach.
  ASSERT_TRUE(backend->go_back(v).ok());
  EXPECT_TRUE(pump_until([&] { return *backend->web_view_url(v) == url("/one.html"); }));
  EXPECT_TRUE(pump_until([&] { return run_js(native(v), "document.body.id") == "one"; }));
  // can_go_forward shows the application walked the existing history rather than starting a new
  // load of one.html.
  EXPECT_TRUE(*backend->can_go_forward(v));
}

TEST_F(GtkBackendTest, page_load_and_title_hooks_report_the_current_page) {
  pages["/titled.html"] = {"<title>Bonjour</title><p>x</p>"};
  std::vector<std::pair<PageLoadEvent, std::string>> loads;
  std::vector<std::string> titles;
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/titled.html");
  a.hooks.on_page_load = [&](PageLoadEvent e, const std::string& u) { loads.emplace_back(e, u); };
  a.hooks.on_title_changed = [&](const std::string& t) { titles.push_back(t); };
  add_view(w, a);
  // These checks come right after add_view with no pump, so the started and finished events are
  // already recorded by then.
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads.front().first, PageLoadEvent::Started);
  EXPECT_EQ(loads.back(), std::make_pair(PageLoadEvent::Finished, url("/titled.html")));
  // The title can arrive after the load, so it is awaited rather than checked at once.
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back() == "Bonjour"; }));
}

TEST_F(GtkBackendTest, a_hook_may_destroy_its_window_and_no_hook_runs_afterwards) {
  pages["/t.html"] = {"<title>t</title><p>t</p>"};
  int after_destroy = 0;
  bool destroyed = false;
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/t.html");
  // Each hook adds one to after_destroy (the bool becomes 0 or 1) only when it runs after the
  // window is gone.
  a.hooks.on_title_changed = [&](const std::string&) { after_destroy += destroyed; };
  a.hooks.on_page_load = [&](PageLoadEvent, const std::string&) { after_destroy += destroyed; };
  a.hooks.on_navigation = [&](const std::string& u) {
    after_destroy += destroyed;
    // The window is destroyed once, on the navigation to the "?again" URL, inside the hook that
    // judges it.
    if (u.find("again") != std::string::npos && !destroyed) {
      destroyed = true;
      EXPECT_TRUE(backend->destroy_window(w).ok());
    }
    return true;
  };
  WebViewId v = add_view(w, a);
  ASSERT_TRUE(backend->eval(v, "location.href = '/t.html?again';").ok());
  ASSERT_TRUE(pump_until([&] { return destroyed; }));
  pump_for(std::chrono::milliseconds(300));
  // Zero means that no hook ran after the destroy, not even for the load this navigation would
  // have started.
  EXPECT_EQ(after_destroy, 0);
  // The destroyed view's id is no longer known, so eval fails with this message.
  EXPECT_EQ(backend->eval(v, "1").error().message, "web view not found");
  ASSERT_FALSE(events.empty());
  // The window's last recorded event is its destruction.
  EXPECT_EQ(events.back().second.kind, WindowEventKind::Destroyed);
}

TEST_F(GtkBackendTest, a_refused_download_is_cancelled_and_the_page_stays) {
  pages["/dl.html"] = {"<body id='dl'><a id='l' href='data:application/octet-stream,0123456789' download='file.bin'>file</a></body>"};
  pages["/file.bin"] = {"0123456789",
                        {{"Content-Type", "application/octet-stream"},
                         {"Content-Disposition", "attachment; filename=file.bin"}}};
  std::vector<DownloadEvent> seen;
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/dl.html");
  a.hooks.on_download = [&](const DownloadEvent& e) {
    seen.push_back(e);
    // Returning false refuses the download.
    return false;
  };
  WebViewId v = add_view(w, a);
  ASSERT_TRUE(backend->eval(v, "document.getElementById('l').click();").ok());
  ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
  pump_for(std::chrono::milliseconds(300));
  // Exactly one event, the request, arrives: nothing follows the refusal.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, DownloadEvent::Kind::Requested);
  EXPECT_EQ(seen[0].url, "data:application/octet-stream,0123456789");
  // The page stays on the document that holds the link.
  EXPECT_EQ(run_js(native(v), "document.body.id"), "dl");
}

TEST_F(GtkBackendTest, round_corners_are_granted_to_undecorated_windows_only) {
  WindowAttributes plain;
  WindowAttributes bare;
  bare.decorations = false;
  WindowId decorated = make_window(plain);
  WindowId undecorated = make_window(bare);
  // Rounded corners are granted only to the window without decorations.
  EXPECT_FALSE(backend->request_round_corners(decorated));
  EXPECT_TRUE(backend->request_round_corners(undecorated));
  // Maximizing and then closing the window with rounded corners must both succeed.
  ASSERT_TRUE(backend->maximize_window(undecorated).ok());
  pump_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(backend->close_window(undecorated).ok());
}

}  // namespace
}  // namespace tk::gtk::testing
