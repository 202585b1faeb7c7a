#pragma once

// The narrow interface the toolkit core drives. One real implementation (GTK 3
// + WebKitGTK) and one in-memory implementation for tests. Every method except
// post() and is_alive() is called on the main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/result.hpp"
#include "toolkit/types.hpp"

namespace tk {

using WindowId = std::uint64_t;
using WebViewId = std::uint64_t;

// Takes the answer to one page-bridge message, once: ok with the answer as
// JSON text, or not ok with an error text. Callable from any thread; the
// backend hands the answer to the page on the main thread.
using BridgeReply = std::function<void(bool ok, std::string payload)>;

// The largest page-bridge message: a backend refuses a longer one itself,
// before it copies or parses anything of it.
inline constexpr std::size_t kMaxBridgeMessage = 8 * 1024 * 1024;

struct BackendEvents {
  // Window events, in order, on the main thread. For CloseRequested the
  // callback returns true to keep the window open; the return value is
  // ignored for every other kind.
  std::function<bool(WindowId, const WindowEvent&)> on_window_event;
  // A key or a mouse button pressed in the window or in any of its web
  // views, on the main thread, before the web view handles it.
  std::function<void(WindowId)> on_user_input;
  // Once, on the main thread, when the loop has ended (before run() returns).
  std::function<void()> on_loop_ended;
  // A message of the page bridge (window.__INTERNALS__), on the main thread:
  // the web view it came from, the URL of the top-frame document that sent it
  // (never a frame's), and the message as the page wrote it (JSON text, not
  // yet checked). Each message is answered once through the reply.
  std::function<void(WebViewId, std::string top_frame_url, std::string body_json, BridgeReply reply)>
      on_bridge_message;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the event loop on the calling thread. Called once, before anything else.
  virtual Status init(BackendEvents events) = 0;

  // Registers a custom scheme served by the handler. Local schemes cannot be
  // navigated to, framed or loaded by remote pages. Called before any web view exists.
  virtual Status register_scheme(const std::string& scheme, SchemeHandler handler) = 0;

  // Runs the loop: on_ready runs once when the loop is ready; returns the exit
  // code once the loop has ended. After it returns, post() fails.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void quit(int exit_code) = 0;

  // Thread-safe. Queues the task for the main thread; false once the loop has
  // ended (the task is then dropped without running).
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  // Windows.
  virtual Result<WindowId> create_window(const WindowAttributes& attrs) = 0;
  virtual Status close_window(WindowId) = 0;    // as if the user asked (CloseRequested first)
  virtual Status destroy_window(WindowId) = 0;  // no CloseRequested
  virtual Status show_window(WindowId) = 0;
  virtual Status hide_window(WindowId) = 0;
  virtual Status focus_window(WindowId) = 0;
  virtual Status minimize_window(WindowId) = 0;
  virtual Status unminimize_window(WindowId) = 0;
  virtual Status maximize_window(WindowId) = 0;
  virtual Status unmaximize_window(WindowId) = 0;
  virtual Status set_fullscreen(WindowId, bool) = 0;
  virtual Status set_window_title(WindowId, const std::string&) = 0;
  virtual Status set_window_icon(WindowId, const Icon&) = 0;
  virtual Status start_window_drag(WindowId) = 0;
  // Best effort: false when the platform has no such request.
  virtual bool request_round_corners(WindowId) = 0;

  virtual Result<double> scale_factor(WindowId) = 0;
  // Sizes: inner is the client area, outer adds the frame the window
  // manager draws around a decorated window. Positions are the frame's.
  virtual Result<PhysicalSize> inner_size(WindowId) = 0;
  virtual Result<PhysicalSize> outer_size(WindowId) = 0;
  virtual Result<PhysicalPosition> outer_position(WindowId) = 0;
  virtual Status set_inner_size(WindowId, PhysicalSize) = 0;
  virtual Status set_outer_position(WindowId, PhysicalPosition) = 0;
  virtual Result<bool> is_resizable(WindowId) = 0;
  virtual Result<bool> is_maximized(WindowId) = 0;
  virtual Result<bool> is_minimized(WindowId) = 0;
  virtual Result<bool> is_fullscreen(WindowId) = 0;
  virtual Result<bool> is_visible(WindowId) = 0;
  virtual Result<bool> is_focused(WindowId) = 0;

  // Web views.
  virtual Result<WebViewId> add_web_view(WindowId, WebViewAttributes attrs, LogicalRect bounds) = 0;
  virtual Status set_web_view_bounds(WebViewId, LogicalRect bounds) = 0;
  virtual Result<LogicalRect> web_view_bounds(WebViewId) = 0;
  virtual Status focus_web_view(WebViewId) = 0;
  virtual Status eval(WebViewId, const std::string& script) = 0;  // fire and forget
  virtual Status navigate(WebViewId, const std::string& url) = 0;
  virtual Result<std::string> web_view_url(WebViewId) = 0;
  virtual Status go_back(WebViewId) = 0;
  virtual Status go_forward(WebViewId) = 0;
  virtual Status reload(WebViewId) = 0;
  virtual Result<bool> can_go_back(WebViewId) = 0;
  virtual Result<bool> can_go_forward(WebViewId) = 0;
  virtual Status set_swipe_navigation(WebViewId, bool enabled) = 0;

  // The connected monitors; empty when the platform cannot tell.
  virtual std::vector<Monitor> monitors() { return {}; }

  // Once the application is gone: ends the loop if it still runs, and drops
  // every closure the toolkit handed over (scheme handlers, web-view hooks,
  // queued tasks), since they may hold handles of the application. Later
  // requests and events find no handler.
  virtual void release_callbacks() {}
};

}  // namespace tk
