#pragma once

// An in-memory backend for unit tests: windows and web views are records,
// scripts and navigations are recorded, events can be injected, and the main
// thread is a queue that the test pumps.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/backend.hpp"

namespace tk::testing {

struct MemoryWindow {
  WindowAttributes attrs;
  PhysicalSize inner{1280, 800};
  PhysicalPosition position{0, 0};
  double scale = 1.0;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool closed = false;
  int round_corner_requests = 0;
  int drag_requests = 0;
  std::vector<WebViewId> web_views;
  // Call log of window operations, e.g. "unminimize", "show", "focus".
  std::vector<std::string> operations;
};

struct MemoryWebView {
  WindowId window = 0;
  WebViewAttributes attrs;
  LogicalRect bounds;
  std::string url;
  std::vector<std::string> evaluated;
  std::vector<std::string> navigations;
  std::vector<std::string> history;  // URLs, oldest first
  std::size_t history_index = 0;
  bool focused = false;
  bool swipe = false;
  int reloads = 0;
  // "back", "forward", "reload", in the order asked, failed ones included.
  std::vector<std::string> history_operations;
  // Print dialogs shown, one per print request that the hook let through.
  int print_dialogs = 0;
};

// What the page got back from one bridge call: ok with the answer as JSON
// text, or the rejection's text.
struct BridgeAnswer {
  bool ok = false;
  std::string payload;
};

class MemoryBackend : public Backend {
 public:
  MemoryBackend();
  ~MemoryBackend() override;

  // --- what tests steer -------------------------------------------------
  // Values given to the next window created.
  PhysicalSize next_inner_size{1280, 800};
  double next_scale_factor = 1.0;
  bool fail_create_window = false;
  bool fail_add_web_view = false;
  bool fail_scale_factor = false;
  bool fail_inner_size = false;
  bool fail_focus_web_view = false;
  // The engine refuses back, forward and reload / cannot say whether it can go back or forward.
  bool fail_history_navigation = false;
  bool fail_history_query = false;
  bool round_corners_supported = true;
  // The frame a window manager draws around a decorated window: the outer
  // size is the inner size plus this.
  PhysicalSize decorated_frame{2, 21};
  // What monitors() answers; none by default (the platform cannot tell).
  std::vector<Monitor> connected_monitors;

  // Runs queued main-thread tasks; returns how many ran.
  std::size_t pump();
  // Pumps until pred() holds or the deadline passes; true when it held.
  bool pump_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Pumps for about this long.
  void pump_for(std::chrono::milliseconds duration);
  // Ends the loop as if the application exited: later posts fail.
  void end_loop();
  bool loop_ended() const;
  std::optional<int> exit_code() const;

  // Injects a window event as the platform would; returns "keep open" for CloseRequested.
  bool inject_window_event(WindowId id, const WindowEvent& event);
  // The user pressing a key or a mouse button in the window.
  void inject_user_input(WindowId id);
  // Simulates a top-level navigation that the page starts (link click,
  // script, drop); returns true when it proceeds (then the URL is committed):
  // the navigation hook decides, and a web view without one refuses.
  bool simulate_navigation(WebViewId id, const std::string& url);
  // A page's request for a new window, by default from the user's click.
  bool simulate_new_window(WebViewId id, const std::string& url, bool user_gesture = true);
  // A page's window.print(): the top frame's own while the user's click or
  // key still counts (user_action), or any other (a frame's, a timer's).
  // True when the print dialog shows: the print hook let it through; a web
  // view without one never shows it.
  bool simulate_print(WebViewId id, bool user_action);
  // A top-level load of `url` that fails before any response. True when the
  // hook kept the current page; otherwise the engine's error page for `url`
  // is committed, as a real engine shows it.
  bool simulate_load_failure(WebViewId id, const std::string& url);
  // Requests a page of a registered scheme as the web view would; the response
  // is what the handler answered (nothing when it never answered).
  std::optional<SchemeResponse> request_scheme(const std::string& uri, const std::string& web_view_label = {});
  // A page's window.__INTERNALS__.invoke(name, args) in the top frame of the
  // web view, whose document is `origin_url` (empty: the web view's URL). The
  // answer once the queued tasks have run; nothing when none came.
  std::optional<BridgeAnswer> invoke(const std::string& web_view_label, const std::string& name,
                                     const std::string& args_json = "{}", const std::string& origin_url = {});
  // The same with a message body written by hand, as a hostile page could.
  std::optional<BridgeAnswer> post_bridge_message(const std::string& web_view_label, const std::string& body,
                                                  const std::string& origin_url = {});

  // Inspection (main thread / test thread only).
  std::optional<WindowId> window_id(const std::string& label) const;
  std::optional<WebViewId> web_view_id(const std::string& label) const;
  MemoryWindow* window(WindowId id);
  MemoryWebView* web_view(WebViewId id);
  MemoryWindow* window(const std::string& label);
  MemoryWebView* web_view(const std::string& label);
  std::vector<WebViewId> web_view_order() const { return web_view_order_; }
  std::vector<std::string> registered_schemes() const;
  // Thread-safe copies, for tests that watch from the test thread while another thread posts.
  std::vector<std::string> evaluated_scripts(const std::string& web_view_label);
  std::vector<std::string> navigations_of(const std::string& web_view_label);

  // --- Backend ------------------------------------------------------------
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
  Result<bool> is_resizable(WindowId) override;
  Result<bool> is_maximized(WindowId) override;
  Result<bool> is_minimized(WindowId) override;
  Result<bool> is_fullscreen(WindowId) override;
  Result<bool> is_visible(WindowId) override;
  Result<bool> is_focused(WindowId) override;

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
  std::vector<Monitor> monitors() override { return connected_monitors; }
  void release_callbacks() override;

 private:
  void commit(MemoryWebView& wv, const std::string& url);
  // A top-level navigation, asked by the application (navigate()) or by the page.
  bool follow(WebViewId id, const std::string& url, bool asked_by_app);
  MemoryWindow* win_or_null(WindowId id);
  MemoryWebView* wv_or_null(WebViewId id);

  BackendEvents events_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;  // guards queue_, alive_, exit_code_, and the record vectors read by the thread-safe copies
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool alive_ = true;
  std::optional<int> exit_code_;
  std::map<std::string, SchemeHandler> schemes_;
  std::map<WindowId, MemoryWindow> windows_;
  std::map<WebViewId, MemoryWebView> web_views_;
  std::vector<WebViewId> web_view_order_;
  std::uint64_t next_id_ = 1;
};

// The backend the tests' programs link against by default.
std::unique_ptr<MemoryBackend> make_memory_backend();

}  // namespace tk::testing
