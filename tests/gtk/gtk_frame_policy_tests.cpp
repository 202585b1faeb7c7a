// Only top-level navigations of a web view reach its navigation hook: frames
// of every kind load untouched, on the real engine, against a loopback server.

#include "gtk_loopback_site.hpp"

namespace tk::gtk::testing {
namespace {

// A frame page that tells the top it loaded.
std::string announcing(const std::string& name) {
  // The target is '*', so a frame on any origin can post its name to the top page.
  return "<p>" + name + "</p><script>parent.postMessage('" + name + "', '*');</script>";
}

class FramePolicy : public GtkBackendTest {
 protected:
  void SetUp() override {
    GtkBackendTest::SetUp();
    site.pages["/other.html"] = {announcing("other"), ""};
    // The second field gives the page the server redirects to; the body is empty.
    site.pages["/redirect"] = {"", site.b("/landed.html")};
    site.pages["/landed.html"] = {announcing("landed"), ""};
    site.pages["/hop.html"] = {"<script>location.replace('" + site.b("/hopped.html") + "');</script>", ""};
    site.pages["/hopped.html"] = {announcing("hopped"), ""};
    site.pages["/step1.html"] = {announcing("step1"), ""};
    site.pages["/step2.html"] = {announcing("step2"), ""};
    site.pages["/elsewhere.html"] = {"<body id='elsewhere'>elsewhere</body>", ""};
    site.pages["/redirect-top"] = {"", site.b("/final.html")};
    site.pages["/final.html"] = {"<body id='final'>final</body>", ""};
    // Nine frames. Only the six that post a name and the blank frame are counted; the mailto and
    // custom-scheme frames give nothing to wait for.
    const std::string frames =
        "<iframe src='" + site.b("/other.html") + "'></iframe>"
        "<iframe id='blank' src='about:blank'></iframe>"
        "<iframe srcdoc=\"<script>parent.postMessage('srcdoc', '*')</script>\"></iframe>"
        "<iframe src=\"data:text/html,<script>parent.postMessage('data', '*')</script>\"></iframe>"
        "<iframe src='" + site.a("/redirect") + "'></iframe>"
        "<iframe src='" + site.b("/hop.html") + "'></iframe>"
        "<iframe id='step' src='" + site.b("/step1.html") + "'></iframe>"
        "<iframe src='mailto:someone@lumivane.example'></iframe>"
        "<iframe src='lumivane://auth?code=1&amp;state=2'></iframe>";
    site.pages["/top.html"] = {"<body id='top'><script>window.got = [];"
                               "addEventListener('message', (e) => got.push(String(e.data)));</script>" +
                                   frames + "</body>",
                               ""};
  }

  // Opens the top page and waits until every announcing frame has loaded.
  WebViewId open_top() {
    WindowId w = make_window();
    WebViewAttributes a;
    a.label = "main";
    a.url = site.a("/top.html");
    // Records every URL offered. Refuses about:blank only when refuse_blank is set, and refuses
    // any URL containing "elsewhere" or "final".
    a.hooks.on_navigation = [this](const std::string& u) {
      asked.push_back(u);
      if (refuse_blank && u == "about:blank") return false;
      return u.find("elsewhere") == std::string::npos && u.find("final") == std::string::npos;
    };
    // Records each request and refuses it, so the test can check that no popup was asked for.
    a.hooks.on_new_window = [this](const std::string& u) {
      new_windows.push_back(u);
      return false;
    };
    WebViewId v = add_view(w, a);
    // 7 means the six posted names plus the blank frame's document reporting complete.
    EXPECT_TRUE(pump_until([&] { return frames_loaded(v) == 7; })) << run_js(native(v), "got.join()").value_or("?");
    return v;
  }

  int frames_loaded(WebViewId v) {
    auto n = run_js(native(v),
                    "['other', 'srcdoc', 'data', 'landed', 'hopped', 'step1'].filter((x) => got.includes(x)).length +"
                    "(document.getElementById('blank').contentDocument.readyState === 'complete' ? 1 : 0)");
    // -1 when the script gives no value, so the wait keeps polling.
    return n ? std::stoi(*n) : -1;
  }

  LoopbackSite site;
  std::vector<std::string> asked;
  std::vector<std::string> new_windows;
  bool refuse_blank = false;
};

TEST_F(FramePolicy, frames_of_every_kind_load_inside_and_never_reach_the_navigation_hook) {
  WebViewId v = open_top();
  // A frame moved by the top, then history stepping back inside that frame.
  ASSERT_TRUE(backend->eval(v, "document.getElementById('step').contentWindow.location = '" + site.b("/step2.html") + "';").ok());
  ASSERT_TRUE(pump_until([&] { return run_js(native(v), "got.includes('step2')") == "true"; }));
  // Clearing got means step1 can only reappear through history.back acting inside that frame.
  ASSERT_TRUE(backend->eval(v, "got = []; history.back();").ok());
  ASSERT_TRUE(pump_until([&] { return run_js(native(v), "got.includes('step1')") == "true"; }));
  // Lets any late navigation reach the hooks before the asserts.
  pump_for(std::chrono::milliseconds(300));

  // Only the top page's own first load reached the hook, despite nine frames and two frame
  // navigations.
  EXPECT_EQ(asked, std::vector<std::string>{site.a("/top.html")});
  EXPECT_TRUE(new_windows.empty());
  EXPECT_EQ(*backend->web_view_url(v), site.a("/top.html"));
  EXPECT_EQ(run_js(native(v), "document.body.id"), "top");
  // The redirecting frame's both legs reached the server.
  EXPECT_NE(std::find(site.served.begin(), site.served.end(), "/landed.html"), site.served.end());
}

TEST_F(FramePolicy, a_refused_top_level_script_navigation_or_redirect_leaves_the_page_as_it_was) {
  WebViewId v = open_top();
  // The marker set just before navigating shows whether the page was replaced or left as it was.
  ASSERT_TRUE(backend->eval(v, "window.marker = 'kept'; location.href = '" + site.b("/elsewhere.html") + "';").ok());
  ASSERT_TRUE(pump_until([&] { return !asked.empty() && asked.back() == site.b("/elsewhere.html"); }));
  // The response carries the redirect's final URL, which is what is judged.
  ASSERT_TRUE(backend->eval(v, "location.assign('" + site.a("/redirect-top") + "');").ok());
  // Waits for the redirect's final URL, not /redirect-top, to reach the hook.
  ASSERT_TRUE(pump_until([&] { return asked.back() == site.b("/final.html"); }));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(*backend->web_view_url(v), site.a("/top.html"));
  EXPECT_EQ(run_js(native(v), "window.marker"), "kept");
  EXPECT_EQ(run_js(native(v), "document.body.id"), "top");
  EXPECT_EQ(asked, (std::vector<std::string>{site.a("/top.html"), site.b("/elsewhere.html"), site.b("/final.html")}));
}

TEST_F(FramePolicy, a_refused_top_level_blank_page_is_asked_once_it_commits_and_steps_back) {
  WebViewId v = open_top();
  asked.clear();
  refuse_blank = true;
  ASSERT_TRUE(backend->eval(v, "location.href = 'about:blank';").ok());
  ASSERT_TRUE(pump_until([&] { return !asked.empty(); }));
  // After the refusal the view must go back to the top page's URL and document.
  ASSERT_TRUE(pump_until([&] { return *backend->web_view_url(v) == site.a("/top.html"); }));
  ASSERT_TRUE(pump_until([&] { return run_js(native(v), "document.body && document.body.id") == "top"; }));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(asked.front(), "about:blank");
  // The frames' own blank page was never asked.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "about:blank"), 1);
}

}  // namespace
}  // namespace tk::gtk::testing
