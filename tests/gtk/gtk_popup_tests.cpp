// New windows and failed loads on the real engine, judged by the
// application's own handlers: what reaches the system opener, what is
// logged, and what stays on the page.

#include "content_view_fixture.hpp"

namespace tk::gtk::testing {
namespace {

// PopupPolicy adds nothing to the fixture. It gives these cases one suite name, and both
// parameterized suites below derive from it, so every case here runs on the same setup.
class PopupPolicy : public ContentViewOnTheEngine {};

// All four window.open calls run from the frame's timers, outside any gesture, so each is refused.
// The two identical calls to the same address must each give a line of their own rather than being
// folded into one.
TEST_F(PopupPolicy, a_cross_origin_frames_timers_and_an_unreachable_frame_open_nothing_and_each_request_is_logged_once) {
  // The frame comes from site.b and the top page from site.a, so the timers run in a frame of
  // another origin. The postMessage at 400 ms comes after the last open at 200 ms and tells the
  // top page that the frame is done.
  site.pages["/frame.html"] = {
      "<script>"
      "setTimeout(() => window.open('https://news.example/a'), 50);"
      "setTimeout(() => window.open('https://news.example/a'), 100);"
      "setTimeout(() => window.open('tel:+33123456789'), 150);"
      "setTimeout(() => window.open('https://app.lumivane.example/own'), 200);"
      "setTimeout(() => parent.postMessage('done', '*'), 400);"
      "</script>",
      ""};
  // A frame that cannot load is no top-level load: it reaches nothing either.
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(closed_port()) + "/frame";
  // The listener copies the frame's message into window.got, which the checks below poll through
  // run_js.
  site.pages["/top.html"] = {"<body id='top'><script>addEventListener('message', (e) => { window.got = e.data; });"
                             "</script><iframe src='" + site.b("/frame.html") + "'></iframe>"
                             "<iframe src='" + unreachable + "'></iframe></body>",
                             ""};
  WebKitWebView* view = open(site.a("/top.html"));
  // Once 'done' has arrived, all four timers have fired. The wait for four blocked lines lets
  // their decisions reach the log. The extra 300 ms gives a late fifth line or a late open time to
  // appear before the exact comparisons.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.got)") == "done"; }));
  ASSERT_TRUE(pump_until([&] { return blocked_lines().size() >= 4; }));
  pump_for(std::chrono::milliseconds(300));

  // The streamed opened.front() is only evaluated when the expectation fails, that is, when opened
  // is not empty.
  EXPECT_TRUE(opened.empty()) << opened.front();
  EXPECT_FALSE(went_out->load());
  EXPECT_EQ(blocked_lines(), (std::vector<std::string>{blocked("https://news.example/a"), blocked("https://news.example/a"),
                                                       blocked("tel:+33123456789"),
                                                       blocked("https://app.lumivane.example/own")}));
  // Neither the refused opens nor the frame that failed to load moved the top view away from its
  // page.
  EXPECT_EQ(*backend->web_view_url(web_view_id), site.a("/top.html"));
}

TEST_F(PopupPolicy, a_click_on_a_blank_link_reaches_the_hand_off_once_and_a_later_timer_for_it_is_judged_again) {
  // The top page opens the same address on its own once the test sets `go`:
  // the interval runs outside any gesture.
  site.pages["/top.html"] = {
      "<body id='top' style='margin:0'>"
      "<a target='_blank' href='https://news.example/clicked' "
      "style='position:fixed;left:0;top:0;width:200px;height:200px;display:block'>out</a>"
      "<script>setInterval(() => { if (window.go) { window.go = false; window.open('https://news.example/clicked'); } },"
      " 50);</script></body>",
      ""};
  // The link is fixed at the top-left corner and is 200 by 200 pixels, so a click at (100, 100) is
  // a real gesture on a _blank link.
  WebKitWebView* view = open(site.a("/top.html"));
  click_at(100, 100);
  ASSERT_TRUE(pump_until([&] { return !opened.empty(); }));
  // Over these 500 ms the interval ticks about ten times while go is unset. This shows the page
  // opens nothing by itself and the click's hand-off happens only once.
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/clicked"});
  EXPECT_TRUE(went_out->load());
  // A handed-out address leaves no log record at all.
  EXPECT_TRUE(log.records().empty()) << log.records().front();

  // Setting go makes the interval call window.open once; the interval clears go itself. That call
  // comes from a timer with no gesture, so the address the click sent out is refused now. An
  // earlier hand-off grants nothing to a later request for the same URL.
  ASSERT_TRUE(run_js(view, "window.go = true").has_value());
  ASSERT_TRUE(pump_until([&] { return !blocked_lines().empty(); }));
  EXPECT_EQ(blocked_lines(), std::vector<std::string>{blocked("https://news.example/clicked")});
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(PopupPolicy, two_refused_requests_for_the_same_url_are_each_judged) {
  // A script's click on a _blank link (the new-window decision), then a
  // window.open of the same address (`create`), both without a gesture.
  site.pages["/top.html"] = {"<body id='top'><a id='l' target='_blank' href='https://news.example/twice'>x</a><script>"
                             "setTimeout(() => document.getElementById('l').click(), 50);"
                             "setTimeout(() => window.open('https://news.example/twice'), 150);"
                             "setTimeout(() => { window.done = true; }, 300);</script></body>",
                             ""};
  WebKitWebView* view = open(site.a("/top.html"));
  // window.done is set at 300 ms, after both attempts have run. The code then waits for their two
  // lines and pumps 300 ms more, so a third line would be caught.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.done)") == "true"; }));
  ASSERT_TRUE(pump_until([&] { return blocked_lines().size() >= 2; }));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(blocked_lines(),
            (std::vector<std::string>{blocked("https://news.example/twice"), blocked("https://news.example/twice")}));
  EXPECT_TRUE(opened.empty()) << opened.front();
}

// One press of a button, one address for the desktop: a click whose handler
// opens ten windows hands out the first, and each other is logged once.
struct TenFromOneClick {
  // The name serves both as the instance name and as the text PrintTo writes.
  const char* name;
  // When true, the clicker is loaded in a frame served from site.b inside the top page; when
  // false, the clicker is itself the top page.
  bool in_a_frame_of_another_site;
};

// PrintTo makes gtest print the parameter by its name instead of its raw bytes.
void PrintTo(const TenFromOneClick& c, std::ostream* os) { *os << c.name; }

class OneAddressPerPress : public PopupPolicy, public ::testing::WithParamInterface<TenFromOneClick> {};

TEST_P(OneAddressPerPress, ten_window_opens_from_one_click_hand_out_one_address) {
  // `up` is the parent when the clicker is framed and the window itself otherwise. Either way
  // 'ready' and 'clicked' reach the document whose window.got the checks read. The handler calls
  // window.open ten times within one click.
  const std::string clicker =
      "<body style='margin:0'><button id='b' style='position:fixed;left:0;top:0;width:100%;height:100%'>go</button>"
      "<script>const up = window.parent !== window ? parent : window;"
      "addEventListener('message', (e) => { window.got = e.data; });"
      "document.getElementById('b').onclick = () => {"
      "  for (let i = 0; i < 10; i++) window.open('https://news.example/' + i);"
      "  up.postMessage('clicked', '*');"
      "};"
      "up.postMessage('ready', '*');</script></body>";
  site.pages["/clicker.html"] = {clicker, ""};
  site.pages["/top.html"] = {
      "<body style='margin:0'><script>addEventListener('message', (e) => { window.got = e.data; });</script>"
      "<iframe style='border:0;width:400px;height:300px' src='" + site.b("/clicker.html") + "'></iframe></body>",
      ""};
  WebKitWebView* view = open(site.a(GetParam().in_a_frame_of_another_site ? "/top.html" : "/clicker.html"));
  ASSERT_NE(view, nullptr);
  // Waiting for 'ready' ensures the handler is attached before the click.
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.got)") == "ready"; }));
  // The button covers the whole clicker page. The borderless 400 by 300 frame sits at the origin,
  // so (100, 100) hits the button in both cases.
  click_at(100, 100);
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.got)") == "clicked"; }));
  // Of the ten opens, only /0 is handed out, and the nine others (/1 to /9) are refused by the
  // gate.
  ASSERT_TRUE(pump_until([&] { return lines_with("nouvelle fenêtre non ouverte").size() >= 9; }));
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/0"});
  const auto refused = lines_with("nouvelle fenêtre non ouverte");
  ASSERT_EQ(refused.size(), 9u);
  // refused[i - 1] is matched to address i: refused[0] holds /1 and refused[8] holds /9. So the
  // refusals come in the order of the calls, each with the gate's reason.
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(refused[i - 1], "[WARN][lumivane_desktop_lib] nouvelle fenêtre non ouverte: https://news.example/" +
                                  std::to_string(i) + " — " + std::string(SystemOpener::kGateRefusal));
  }
  // None of the nine is also logged as a blocked line.
  EXPECT_TRUE(blocked_lines().empty()) << blocked_lines().front();

  // The next press opens the gate again, for one more.
  ASSERT_TRUE(run_js(view, "window.got = 'again'").has_value());
  // Here the click is sent without moving the pointer. Nine more refusals bring the total to 18,
  // and /0 is handed out a second time: each press grants one address again, even one already
  // sent.
  ASSERT_TRUE(xdotool({"click", "1"}));  // the pointer is still there
  ASSERT_TRUE(pump_until([&] { return lines_with("nouvelle fenêtre non ouverte").size() >= 18; }));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://news.example/0", "https://news.example/0"}));
}

INSTANTIATE_TEST_SUITE_P(Clicks, OneAddressPerPress,
                         ::testing::Values(TenFromOneClick{"in_the_top_page", false},
                                           TenFromOneClick{"in_a_frame_of_another_site", true}),
                         [](const ::testing::TestParamInfo<TenFromOneClick>& info) {
                           // The instances are named from the parameter's name, as in
                           // Clicks/OneAddressPerPress/...in_a_frame_of_another_site.
                           return std::string(info.param.name);
                         });

// The engine lets a frame that the user once touched move the top window:
// its timer then tries an outside address every 100 ms. Without a press, the
// next address leaves only once the pause has passed on the gate's clock.
TEST_F(PopupPolicy, a_touched_frame_moving_the_top_window_on_a_timer_hands_out_one_address_per_pause) {
  const int closed = closed_port();
  // Each try appends a growing counter n to target, so two hand-offs can be told apart, as checked
  // below.
  const std::string target = "http://127.0.0.2:" + std::to_string(closed) + "/";
  // The click posts 'clicked', then waits 2000 ms before starting the 100 ms interval, so the
  // tries begin well after the press.
  site.pages["/frame.html"] = {
      "<body style='margin:0'><button id='b' style='position:fixed;left:0;top:0;width:100%;height:100%'>x</button>"
      "<script>document.getElementById('b').onclick = () => {"
      "  parent.postMessage('clicked', '*');"
      "  setTimeout(() => {"
      "    let n = 0;"
      "    setInterval(() => { top.location = '" + target + "' + n++; }, 100);"
      "  }, 2000);"
      "};"
      "parent.postMessage('ready', '*');</script></body>",
      ""};
  site.pages["/top.html"] = {
      "<body style='margin:0'><script>addEventListener('message', (e) => { window.got = e.data; });</script>"
      "<iframe style='border:0;width:400px;height:300px' src='" + site.b("/frame.html") + "'></iframe></body>",
      ""};
  WebKitWebView* view = open(site.a("/top.html"));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.got)") == "ready"; }));
  click_at(100, 100);
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.got)") == "clicked"; }));
  auto refused = [&] { return lines_with("ouverture externe refusée").size(); };
  // The click lets the first try that fails out (on a busy machine a try
  // may be cut short by the next one); the next tries wait for the pause.
  ASSERT_TRUE(pump_until([&] { return !opened.empty(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(opened.front().starts_with(target)) << opened.front();
  // Five refusals while opened still holds one address show that the gate stays shut after the
  // first hand-off.
  ASSERT_TRUE(pump_until([&] { return refused() >= 5; }, std::chrono::seconds(60)));
  EXPECT_EQ(opened.size(), 1u) << opened.back();

  // The gate's clock is moved to one millisecond short of kHandOffPause, and five more tries must
  // still be refused.
  gate_clock.advance(kHandOffPause - std::chrono::milliseconds(1));
  const std::size_t before_the_pause = refused();
  ASSERT_TRUE(pump_until([&] { return refused() >= before_the_pause + 5; }, std::chrono::seconds(60)));
  EXPECT_EQ(opened.size(), 1u) << "an address left before the pause was over: " << opened.back();

  // With the full pause now reached on the gate's clock, the next try must leave.
  gate_clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump_until([&] { return opened.size() >= 2; }, std::chrono::seconds(60)))
      << "the pause did not reopen the gate";
  EXPECT_TRUE(opened[1].starts_with(target) && opened[1] != opened[0]) << opened[1];
  const std::size_t after_the_pause = refused();
  // After the second hand-off the gate shuts again: five more refusals, and still two addresses.
  ASSERT_TRUE(pump_until([&] { return refused() >= after_the_pause + 5; }, std::chrono::seconds(60)));
  EXPECT_EQ(opened.size(), 2u) << opened.back();

  for (const auto& line : lines_with("ouverture externe refusée")) {
    EXPECT_NE(line.find(SystemOpener::kGateRefusal), std::string::npos) << line;
  }
  // Every top.location change was diverted or refused, so the view still shows the top page.
  EXPECT_EQ(*backend->web_view_url(web_view_id), site.a("/top.html"));
}

// What the engine could not parse reaches the hooks as the page wrote it:
// such a link opens nothing and leaves the page.
TEST_F(PopupPolicy, links_the_engine_cannot_parse_open_nothing_and_leave_the_page_as_it_was) {
  // The engine cannot parse these hrefs. They reach the hooks as written, and each click must
  // still produce a log record.
  const std::vector<std::string> hrefs = {"https://app\u2024lumivane\u2024example/",
                                          "https://127.0.0.1\u1806:1/", "https://exa mple.example/"};
  std::string links;
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    links += "<a id='l" + std::to_string(i) + "' href='" + hrefs[i] + "'>x</a>";
  }
  site.pages["/top.html"] = {"<body id='top'>" + links + "</body>", ""};
  WebKitWebView* view = open(site.a("/top.html"));
  ASSERT_NE(view, nullptr);
  // The marker is set before any click. Reading back 'kept' at the end proves the document was
  // never replaced.
  ASSERT_TRUE(run_js(view, "window.marker = 'kept'").has_value());
  for (std::size_t i = 0; i < hrefs.size(); ++i) {
    // Each click must add a record before the next one runs, so each link is judged on its own.
    const std::size_t before = log.records().size();
    // The script ends with a string, so its evaluation has a value to check.
    ASSERT_TRUE(run_js(view, "document.getElementById('l" + std::to_string(i) + "').click(); 'clicked'").has_value());
    EXPECT_TRUE(pump_until([&] { return log.records().size() > before; })) << hrefs[i];
  }
  pump_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(opened.empty()) << opened.front();
  EXPECT_EQ(run_js(view, "window.marker"), "kept");
  EXPECT_EQ(*backend->web_view_url(web_view_id), site.a("/top.html"));
  for (const auto& line : log.records()) {
    EXPECT_NE(line.find("navigation bloquée: https://"), std::string::npos) << line;
  }
}

struct FailedLoad {
  const char* name;
  // The builder gets the closed port and the TLS site, so each case can aim at a refused
  // connection or at a server whose certificate fails.
  std::function<std::string(int closed, const LoopbackSite& tls)> url;
  bool handed_out;  // otherwise the engine's error page replaces the page, as before
};

void PrintTo(const FailedLoad& c, std::ostream* os) { *os << c.name; }

class FailedTopLevelLoad : public PopupPolicy, public ::testing::WithParamInterface<FailedLoad> {};

TEST_P(FailedTopLevelLoad, a_refused_outside_load_goes_outside_and_leaves_the_page_alive_without_an_error_page) {
  // The TLS site serves with this self-signed certificate, so loading its /x fails on the
  // certificate.
  SelfSignedCertificate certificate;
  ASSERT_NE(certificate.get(), nullptr);
  LoopbackSite tls(certificate.get());
  tls.pages["/x"] = {"<body id='tls'>tls</body>", ""};
  site.pages["/top.html"] = {"<body id='top'>top</body>", ""};
  WebKitWebView* view = open(site.a("/top.html"));
  const std::string target = GetParam().url(closed_port(), tls);
  // One evaluation sets the marker and starts the top-level load. The trailing 'asked' gives the
  // evaluation a result.
  ASSERT_TRUE(run_js(view, "window.marker = 'kept'; location.href = '" + target + "'; 'asked'").has_value());
  // finished is read before pumping; the wait below needs it to grow past this value.
  const int before = finished;
  // A failed load still ends with a finished load.
  ASSERT_TRUE(pump_until([&] { return finished > before; }));
  // The extra 500 ms let any hand-off, or any error page, settle before the checks.
  pump_for(std::chrono::milliseconds(500));

  if (GetParam().handed_out) {
    EXPECT_EQ(opened, std::vector<std::string>{target});
    EXPECT_TRUE(went_out->load());
    EXPECT_EQ(*backend->web_view_url(web_view_id), site.a("/top.html"));
    EXPECT_EQ(run_js(view, "window.marker"), "kept");
    // "top:top" means the body still has id 'top' and text 'top', so the original document is
    // still shown.
    EXPECT_EQ(run_js(view, "document.body.id + ':' + document.body.innerText"), "top:top");
  } else {
    EXPECT_TRUE(opened.empty()) << opened.front();
    EXPECT_FALSE(went_out->load());
    // Here the error page took the view: its URL is the target and the marker is gone.
    EXPECT_EQ(*backend->web_view_url(web_view_id), target);
    EXPECT_EQ(run_js(view, "String(window.marker)"), "undefined");
  }
}

// The first and third cases differ only in scheme: https to the closed port is handed out, while
// http to the same port is expected to get the error page. The second case uses the TLS site's /x.
INSTANTIATE_TEST_SUITE_P(
    Loads, FailedTopLevelLoad,
    ::testing::Values(
        FailedLoad{"outside_connection_refused",
                   [](int closed, const LoopbackSite&) { return "https://127.0.0.1:" + std::to_string(closed) + "/"; },
                   true},
        FailedLoad{"outside_certificate_not_trusted", [](int, const LoopbackSite& tls) { return tls.a("/x"); }, true},
        FailedLoad{"own_page_connection_refused",
                   [](int closed, const LoopbackSite&) { return "http://127.0.0.1:" + std::to_string(closed) + "/"; },
                   false}),
    [](const ::testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tk::gtk::testing
