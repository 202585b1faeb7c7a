#pragma once

// The content web view of a real application on the real engine, judged by
// the application's own handlers, with a system opener that records what it
// is given and a hand-off gate on a clock the test moves.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "gtk_test_support.hpp"
#include "log_capture.hpp"
#include "loopback_site.hpp"
#include "navigation/handlers.hpp"
#include "recording_opener.hpp"

namespace tk::gtk::testing {

using lumivane::navigation::NavigationContext;

// A loopback port with nothing listening on it.
inline int closed_port() {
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
class ContentViewOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gtk = std::make_unique<GtkBackend>();
    backend = gtk.get();
    AppBuilder builder(std::move(gtk));
    ASSERT_TRUE(builder.add_plugin(lumivane::testing::recording_opener(opened, opener_fails, "refusé", gate_clock)).ok());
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
  // The window is the application's own, so that its presses reach the
  // opener's gate; the web view is the backend's alone.
  WebKitWebView* open(const std::string& page) {
    WindowBuilder wb;
    wb.attributes.label = "main";
    wb.attributes.decorations = false;
    EXPECT_TRUE(app->handle().build_window(wb).ok());
    std::optional<WindowId> window;
    for (WindowId id = 1; id < 64 && !window; ++id) {
      if (auto w = backend->find_window(id); w && w->label == "main") window = id;
    }
    if (!window) {
      ADD_FAILURE() << "no window main";
      return nullptr;
    }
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
    // Where the window manager placed the window, once it shows.
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(backend->native_window(window_id)));
    ASSERT_TRUE(pump_until([&] { return gdk_window_is_viewable(top); }));
    int ox = 0, oy = 0;
    gdk_window_get_origin(top, &ox, &oy);
    // Away first: a move with --sync onto where the pointer already is waits for a motion that never comes.
    ASSERT_TRUE(xdotool({"mousemove", "0", "0"}));
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(ox + x), std::to_string(oy + y), "click", "1"}));
  }

  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
      if (r.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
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
  // The gate's clock: it moves only when the test says so.
  lumivane::testing::ManualClock gate_clock;
  std::shared_ptr<std::atomic<bool>> went_out = std::make_shared<std::atomic<bool>>(false);
  lumivane::testing::LogCapture log{"popups"};
  LoopbackSite site;
};

}  // namespace tk::gtk::testing
