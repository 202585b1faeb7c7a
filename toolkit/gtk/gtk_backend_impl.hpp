#pragma once

// The GTK 3 + WebKitGTK backend's internals, shared by its source files and
// by the tests that look at the real widgets.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "key_presses.hpp"
#include "toolkit/backend.hpp"

namespace tk::gtk {

struct GtkWebView;
class GtkBackend;

// When the top-level navigation policy judges a URL: web schemes get a main
// frame response, where the decision can still leave the page untouched;
// other schemes never get one and are judged before they start.
enum class PolicyPhase { Response, NavigationAction };
PolicyPhase policy_phase(std::string_view scheme, const std::set<std::string>& local_schemes);

// The application asks for a back or forward step of the web view's history.
void begin_app_step(GtkWebView& v, WebKitBackForwardListItem* target);
// A URL as the engine writes it, so that it compares with what the engine reports.
std::string engine_uri(const std::string& url);
// Only a software GL here (LIBGL_ALWAYS_SOFTWARE set true, or no DRM render
// node in dri_dir): web views then draw without accelerated compositing.
bool software_gl_only(const char* libgl_always_software, bool render_node_present);
bool render_node_present(const char* dri_dir);

// User data of a signal handler: handlers find their record again by id, so
// a signal that arrives after the record is gone does nothing.
struct SignalCtx {
  GtkBackend* backend;
  std::uint64_t id;
};
gulong connect_ctx(gpointer instance, const char* signal, GCallback callback, GtkBackend* backend,
                   std::uint64_t id, bool after = false);

// Printing (gtk_print.cpp), with a SignalCtx of the web view: the isolated
// world's request for the top frame, and the engine's own print request.
void on_print_announced(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);
gboolean on_print_request(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data);

// Runs a callback into toolkit code from a GLib callback: nothing thrown may
// cross into GLib.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}


// One registered scheme. The context may outlive the backend by a moment
// (WebKit holds its own references): the entry then answers nothing more.
struct SchemeEntry {
  GtkBackend* backend = nullptr;
  std::string scheme;
  SchemeHandler handler;
  void backend_gone() { backend = nullptr; }
};

struct GtkWindowRec {
  WindowId id = 0;
  std::string label;
  GtkWindow* window = nullptr;
  GtkOverlay* overlay = nullptr;
  std::vector<WebViewId> web_views;
  PhysicalSize last_size;
  PhysicalPosition last_position;
  bool have_geometry = false;
  int scale = 1;
  GdkWindowState state = GdkWindowState(0);
  bool focused = false;
  KeyPresses keys;  // which key events are the user's presses
  bool decorated = true;
  int wm_functions = 0;  // GdkWMFunction mask to apply at realize; 0 leaves the manager's default
  bool round_corners = false;
  bool destroying = false;
};

struct GtkWebView {
  WebViewId id = 0;
  WindowId window = 0;
  std::string label;
  WebKitWebView* view = nullptr;
  LogicalRect bounds;
  WebViewHooks hooks;
  bool wants_focus = false;    // created with focus, or focused on request since
  bool zoom_hotkeys = false;
  double wheel_zoom_delta = 0;  // smooth Ctrl+wheel deltas not yet a whole zoom step
  // The application's back or forward step, from go_back()/go_forward() until
  // it ends: only that step may walk the history into a local page (or,
  // without a navigation hook, anywhere).
  struct AppStep {
    std::shared_ptr<WebKitBackForwardListItem> target;  // the entry it goes to
    bool reached = false;  // the history's current entry became the target
    bool decided = false;  // its navigation was admitted; it ends with the next commit
  } app_step;
  // The URL (as the engine writes it) of the load the application last asked
  // for, until a load commits: without a navigation hook, only it is followed.
  std::optional<std::string> app_load_uri;
  // Scripts evaluated while a load the application asked for is under way;
  // they run in the page being loaded, once it has finished.
  bool app_load_pending = false;
  std::vector<std::string> held_scripts;
  // A print dialog of this web view is open, or about to be: one at a time.
  bool printing = false;
  bool alive = true;
};

// Tasks from any thread, run in order on the main thread by one idle source
// at a time. `alive` is cleared by the main thread when the loop has ended;
// from then on every post fails, because an idle source added after gtk_main
// returns would never run. Shared with whatever may outlive the backend.
struct MainQueue {
  std::mutex mutex;
  std::thread::id main_thread;
  bool alive = false;
  bool stopping = false;  // quit() asked: nothing more runs, even before the loop returns
  bool scheduled = false;
  std::deque<std::function<void()>> tasks;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};
bool post_to(const std::shared_ptr<MainQueue>& queue, std::function<void()> task);

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  Status init(BackendEvents events) override;
  Status register_scheme(const std::string& scheme, SchemeHandler handler) override;
  int run(std::function<void()> on_ready) override;
  void quit(int exit_code) override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;

  Result<WindowId> create_window(const WindowAttributes& attrs) override;
  Status close_window(WindowId) override;
  Status destroy_window(WindowId) override;
  Status show_window(WindowId) override;
  Status hide_window(WindowId) override;
  Status focus_window(WindowId) override;
  Status minimize_window(WindowId) override;
  Status unminimize_window(WindowId) override;
  Status maximize_window(WindowId) override;
  Status unmaximize_window(WindowId) override;
  Status set_fullscreen(WindowId, bool) override;
  Status set_window_title(WindowId, const std::string&) override;
  Status set_window_icon(WindowId, const Icon&) override;
  Status start_window_drag(WindowId) override;
  bool request_round_corners(WindowId) override;

  Result<double> scale_factor(WindowId) override;
  Result<PhysicalSize> inner_size(WindowId) override;
  Result<PhysicalSize> outer_size(WindowId) override;
  Result<PhysicalPosition> outer_position(WindowId) override;
  Status set_inner_size(WindowId, PhysicalSize) override;
  Status set_outer_position(WindowId, PhysicalPosition) override;
  Result<bool> is_maximized(WindowId) override;
  Result<bool> is_minimized(WindowId) override;
  Result<bool> is_fullscreen(WindowId) override;
  Result<bool> is_visible(WindowId) override;
  Result<bool> is_focused(WindowId) override;
  Result<bool> is_resizable(WindowId) override;

  Result<WebViewId> add_web_view(WindowId, WebViewAttributes attrs, LogicalRect bounds) override;
  Status set_web_view_bounds(WebViewId, LogicalRect bounds) override;
  Result<LogicalRect> web_view_bounds(WebViewId) override;
  Status focus_web_view(WebViewId) override;
  Status eval(WebViewId, const std::string& script) override;
  Status navigate(WebViewId, const std::string& url) override;
  Result<std::string> web_view_url(WebViewId) override;
  Status go_back(WebViewId) override;
  Status go_forward(WebViewId) override;
  Status reload(WebViewId) override;
  Result<bool> can_go_back(WebViewId) override;
  Result<bool> can_go_forward(WebViewId) override;
  Status set_swipe_navigation(WebViewId, bool enabled) override;
  std::vector<Monitor> monitors() override;
  void release_callbacks() override;

  // Native access, for tests and for the backend's own callbacks.
  GtkWindow* native_window(WindowId id) const;
  WebKitWebView* native_web_view(WebViewId id) const;
  WebKitWebContext* context() const { return context_; }
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }
  // Empty once the backend is gone: for callbacks that may come later than that.
  std::weak_ptr<GtkBackend*> weak_self() const { return self_; }

  // Lookups used by the signal handlers; null when gone.
  std::shared_ptr<GtkWindowRec> find_window(WindowId id) const;
  std::shared_ptr<GtkWebView> find_web_view(WebViewId id) const;
  std::shared_ptr<GtkWebView> web_view_for(WebKitWebView* view) const;
  std::shared_ptr<GtkWindowRec> window_for(GtkWindow* window) const;
  const std::set<std::string>& local_schemes() const { return local_schemes_; }
  // Only a software GL on this machine: read at init; a test may set it before it adds web views.
  bool software_gl() const { return software_gl_; }
  void set_software_gl(bool only) { software_gl_ = only; }

  // Delivers a window event; the callback's answer (keep open) for CloseRequested.
  bool emit(WindowId id, const WindowEvent& event);
  void user_input(WindowId id);
  void handle_close_request(WindowId id);
  void finish_destroy(WindowId id, bool report);
  void apply_round_corners(GtkWindowRec& w);
  // The page bridge in the web view's content manager, before its first page.
  void install_page_bridge(WebKitUserContentManager* content, WebViewId id);
  void deliver_bridge_message(WebViewId id, std::string url, std::string body, BridgeReply reply);

 private:
  void close_queue();
  gulong connect_downloads();
  void connect_window_signals(GtkWindowRec& w);
  void connect_web_view_signals(GtkWebView& v);
  void drop_web_view(WebViewId id);

  BackendEvents events_;
  bool initialised_ = false;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<GtkBackend*> self_;
  std::vector<std::shared_ptr<SchemeEntry>> schemes_;
  std::set<std::string> local_schemes_;
  std::map<WindowId, std::shared_ptr<GtkWindowRec>> windows_;
  std::map<WebViewId, std::shared_ptr<GtkWebView>> web_views_;
  std::uint64_t next_id_ = 1;
  int exit_code_ = 0;
  bool quit_requested_ = false;
  bool running_ = false;
  gulong download_handler_ = 0;
  bool software_gl_ = false;
};

Error not_found(std::string_view what);

}  // namespace tk::gtk
