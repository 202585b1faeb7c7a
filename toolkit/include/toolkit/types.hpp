#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tk {

struct LogicalPoint {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// 8-bit RGBA pixels, rows from the top.
struct Icon {
  const std::uint8_t* rgba = nullptr;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a backend needs to create a top-level window. Values already resolved
// from a window definition (absent keys replaced by the toolkit's defaults).
struct WindowAttributes {
  std::string label;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  std::optional<Icon> icon;
};

enum class PageLoadEvent { Started, Finished };

// Kinds of navigation, as far as the hooks need to know them.
struct NavigationRequest {
  std::string url;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  std::optional<std::string> destination;
  bool success = true;
};

// A page's request for a new window: a link with a target, or window.open.
struct NewWindowRequest {
  std::string url;
  // The request comes from the user's own input (a click, a key) rather than
  // from a script on its own, a timer or a frame that nobody touched.
  bool user_gesture = false;
};

// A page asked to print (window.print()).
struct PrintRequest {
  std::string url;  // the top document's, whichever frame asked
  // The top frame's own print, while the user's click or key in it still
  // counts; false for a frame's print, a timer's, or one long after the user
  // acted.
  bool user_action = false;
};

// The hooks a web view may carry. Each runs on the main thread.
struct WebViewHooks {
  // Return false to cancel the top-level navigation. Asked for every
  // top-level load, the application's own included. Without this hook a web
  // view follows only the loads the application asks for (its first URL,
  // navigate(), reload(), go_back() and go_forward()) and refuses every
  // navigation that a page starts; a redirect to another URL is refused too.
  std::function<bool(const std::string& url)> on_navigation;
  // Return false to refuse the new window; the toolkit never opens one by itself.
  std::function<bool(const NewWindowRequest& request)> on_new_window;
  // A top-level load failed before its page replaced the current one
  // (connection refused, name not resolved, TLS failure). Return true to keep
  // the current page as it is; false, or no hook, lets the engine show its
  // error page.
  std::function<bool(const std::string& url)> on_load_failed;
  std::function<void(PageLoadEvent, const std::string& url)> on_page_load;
  std::function<void(const std::string& title)> on_title_changed;
  // Return false to cancel the download.
  std::function<bool(const DownloadEvent&)> on_download;
  // Return true to let the print dialog show. Without this hook nothing a
  // page does opens a print dialog.
  std::function<bool(const PrintRequest& request)> on_print;
};

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

struct WebViewAttributes {
  std::string label;
  std::string url;  // absolute URL, already resolved
  std::optional<std::string> user_agent;
  std::vector<InitScript> init_scripts;
  // Scripts of the platform's own services, injected before init_scripts.
  std::vector<InitScript> platform_scripts;
  bool focus = true;  // take the keyboard focus when created
  bool devtools = false;
  bool zoom_hotkeys = false;
  bool javascript_disabled = false;
  bool drag_drop = true;  // off: nothing can be dropped into the web view
  bool transparent = false;
  bool incognito = false;
  WebViewHooks hooks;
  // Off: the engine composites without the GPU path, which a static page does
  // not need and whose buffers each web process would otherwise carry.
  bool hardware_acceleration = true;
};

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  ScaleFactorChanged,
  ThemeChanged,
  StateChanged,  // maximized / fullscreen / minimized changed
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size;          // Resized, ScaleFactorChanged
  PhysicalPosition position;  // Moved
  bool focused = false;       // Focused
  double scale_factor = 1.0;  // ScaleFactorChanged
};

// A connected monitor. The work area (the monitor less panels and docks) in
// physical pixels, in the same coordinates as window positions.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// Custom-scheme requests and responses.
struct SchemeRequest {
  std::string method = "GET";
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string web_view_label;  // the requesting web view, empty when unknown
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// Takes exactly one response; calling it again does nothing.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

}  // namespace tk
