// New windows and failed loads on the real engine, judged by the
// application's own handlers: what reaches the system opener, what is
// logged, and what stays on the page.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "gtk_test_support.hpp"
#include "log_capture.hpp"
#include "loopback_site.hpp"
#include "navigation/handlers.hpp"
#include "recording_opener.hpp"

namespace tk::gtk::testing {
namespace {

using lumivane::navigation::NavigationContext;

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(ok) << "no free loopback port";
  return ok ? ntohs(addr.sin_port) : 0;
}

// A self-signed certificate, made for the test: no store trusts it.
class SelfSignedCertificate {
 public:
  SelfSignedCertificate() {
    char pattern[] = "/tmp/popup-cert-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    dir_ = pattern;
    const std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert;
    int status = 0;
    GError* error = nullptr;
    gchar* output = nullptr;
    if (!g_spawn_command_line_sync(command.c_str(), nullptr, &output, &status, &error) ||
        !g_spawn_check_wait_status(status, nullptr)) {
      ADD_FAILURE() << "openssl could not make a certificate" << (error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
      g_free(output);
      return;
    }
    g_free(output);
    certificate_ = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
    if (certificate_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~SelfSignedCertificate() {
    if (certificate_ != nullptr) g_object_unref(certificate_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;
  GTlsCertificate* get() const { return certificate_; }

 private:
  std::string dir_;
  GTlsCertificate* certificate_ = nullptr;
};

// The content web view of a real application, on the GTK backend, with the
// application's navigation, new-window and load-failed handlers as its
// hooks and a system opener that records what it is given. Pages come from a
// loopback server: its 127.0.0.1 pages are the application's own here, and
// its localhost pages are another origin, for frames.
class PopupPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gtk = std::make_unique<GtkBackend>();
    backend = gtk.get();
    AppBuilder builder(std::move(gtk));
    ASSERT_TRUE(builder.add_plugin(lumivane::testing::recording_opener(opened, opener_fails, "refusé")).ok());
    auto built = builder.build(ApplicationContext{});
    ASSERT_TRUE(built.ok()) << built.error().message;
    app.emplace(std::move(*built));
    nav.emplace(NavigationContext{app->handle(), app->handle(), went_out, true});
  }

  void TearDown() override {
    app.reset();  // takes the backend with it
    pump_for(std::chrono::milliseconds(20));
  }

  // Window and content web view on `page`, once its first load finished.
  WebKitWebView* open(const std::string& page) {
    WindowAttributes wa;
    wa.label = "main";
    wa.decorations = false;
    auto window = backend->create_window(wa);
    EXPECT_TRUE(window.ok());
    WebViewAttributes a;
    a.label = "main";
    a.url = page;
    NavigationContext ctx = *nav;
    a.hooks.on_navigation = [ctx](const std::string& url) { return lumivane::navigation::handle_navigation(ctx, url); };
    a.hooks.on_new_window = [ctx](const NewWindowRequest& r) { return lumivane::navigation::handle_new_window(ctx, r); };
    a.hooks.on_load_failed = [ctx](const std::string& url) { return lumivane::navigation::handle_load_failed(ctx, url); };
    a.hooks.on_page_load = [this](PageLoadEvent e, const std::string&) { finished += e == PageLoadEvent::Finished; };
    auto id = backend->add_web_view(*window, std::move(a), {0, 0, 400, 300});
    EXPECT_TRUE(id.ok());
    window_id = *window;
    web_view_id = *id;
    EXPECT_TRUE(pump_until([&] { return finished > 0; })) << "first load did not finish";
    WebKitWebView* view = backend->native_web_view(*id);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
    return view;
  }

  // A real click of the pointer at this point of the web view.
  void click_at(int x, int y) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(backend->native_window(window_id))), &ox, &oy);
    pump_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(ox + x), std::to_string(oy + y), "click", "1"}));
  }

  std::vector<std::string> blocked_lines() const {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
      if (r.find("nouvelle fenêtre bloquée") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  static std::string blocked(const std::string& url) {
    return "[WARN][lumivane_desktop_lib] nouvelle fenêtre bloquée: " + url;
  }

  GtkBackend* backend = nullptr;
  std::optional<Application> app;
  std::optional<NavigationContext> nav;
  WindowId window_id = 0;
  WebViewId web_view_id = 0;
  int finished = 0;
  std::vector<std::string> opened;
  bool opener_fails = false;
  std::shared_ptr<std::atomic<bool>> went_out = std::make_shared<std::atomic<bool>>(false);
  lumivane::testing::LogCapture log{"popups"};
  LoopbackSite site;
};

TEST_F(PopupPolicy, a_cross_origin_frames_timers_and_an_unreachable_frame_open_nothing_and_each_request_is_logged_once) {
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
  site.pages["/top.html"] = {"<body id='top'><script>addEventListener('message', (e) => { window.got = e.data; });"
                             "</script><iframe src='" + site.b("/frame.html") + "'></iframe>"
                             "<iframe src='" + unreachable + "'></iframe></body>",
                             ""};
  WebKitWebView* view = open(site.a("/top.html"));
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.got)") == "done"; }));
  ASSERT_TRUE(pump_until([&] { return blocked_lines().size() >= 4; }));
  pump_for(std::chrono::milliseconds(300));

  EXPECT_TRUE(opened.empty()) << opened.front();
  EXPECT_FALSE(went_out->load());
  EXPECT_EQ(blocked_lines(), (std::vector<std::string>{blocked("https://news.example/a"), blocked("https://news.example/a"),
                                                       blocked("tel:+33123456789"),
                                                       blocked("https://app.lumivane.example/own")}));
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
  WebKitWebView* view = open(site.a("/top.html"));
  click_at(100, 100);
  ASSERT_TRUE(pump_until([&] { return !opened.empty(); }));
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(opened, std::vector<std::string>{"https://news.example/clicked"});
  EXPECT_TRUE(went_out->load());
  EXPECT_TRUE(log.records().empty()) << log.records().front();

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
  ASSERT_TRUE(pump_until([&] { return run_js(view, "String(window.done)") == "true"; }));
  ASSERT_TRUE(pump_until([&] { return blocked_lines().size() >= 2; }));
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(blocked_lines(),
            (std::vector<std::string>{blocked("https://news.example/twice"), blocked("https://news.example/twice")}));
  EXPECT_TRUE(opened.empty()) << opened.front();
}

struct FailedLoad {
  const char* name;
  std::function<std::string(int closed, const LoopbackSite& tls)> url;
  bool handed_out;  // otherwise the engine's error page replaces the page, as before
};

void PrintTo(const FailedLoad& c, std::ostream* os) { *os << c.name; }

class FailedTopLevelLoad : public PopupPolicy, public ::testing::WithParamInterface<FailedLoad> {};

TEST_P(FailedTopLevelLoad, a_refused_outside_load_goes_outside_and_leaves_the_page_alive_without_an_error_page) {
  SelfSignedCertificate certificate;
  ASSERT_NE(certificate.get(), nullptr);
  LoopbackSite tls(certificate.get());
  tls.pages["/x"] = {"<body id='tls'>tls</body>", ""};
  site.pages["/top.html"] = {"<body id='top'>top</body>", ""};
  WebKitWebView* view = open(site.a("/top.html"));
  const std::string target = GetParam().url(closed_port(), tls);
  ASSERT_TRUE(run_js(view, "window.marker = 'kept'; location.href = '" + target + "'; 'asked'").has_value());
  const int before = finished;
  // A failed load still ends with a finished load.
  ASSERT_TRUE(pump_until([&] { return finished > before; }));
  pump_for(std::chrono::milliseconds(500));

  if (GetParam().handed_out) {
    EXPECT_EQ(opened, std::vector<std::string>{target});
    EXPECT_TRUE(went_out->load());
    EXPECT_EQ(*backend->web_view_url(web_view_id), site.a("/top.html"));
    EXPECT_EQ(run_js(view, "window.marker"), "kept");
    EXPECT_EQ(run_js(view, "document.body.id + ':' + document.body.innerText"), "top:top");
  } else {
    EXPECT_TRUE(opened.empty()) << opened.front();
    EXPECT_FALSE(went_out->load());
    EXPECT_EQ(*backend->web_view_url(web_view_id), target);
    EXPECT_EQ(run_js(view, "String(window.marker)"), "undefined");
  }
}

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
