// Window and web-view handles: every call finds its target again by label,
// so a handle outliving its window answers "not found".

#include "app_core.hpp"

namespace tk {

namespace {

// Queues f through core->async. The window is looked up by label when the task runs, not when it
// is queued, so a window destroyed in between yields the lookup error instead of running f.
// Capturing core by value keeps the shared core alive until the task has run.
template <class F>
Status window_async(const std::shared_ptr<AppCore>& core, const std::string& label, F f) {
  return core->async([core, label, f]() -> Status {
    auto id = core->window_id(label);
    if (!id) return id.error();
    return f(*core->backend, *id);
  });
}

// Same as window_async, but runs through core->sync<T>. The caller gets f's Result<T> back, or the
// lookup error if the window is gone.
template <class T, class F>
Result<T> window_sync(const std::shared_ptr<AppCore>& core, const std::string& label, F f) {
  return core->sync<T>([core, label, f]() -> Result<T> {
    auto id = core->window_id(label);
    if (!id) return id.error();
    return f(*core->backend, *id);
  });
}

// Web-view counterpart of window_async: the target is found by web-view label through web_view_id.
template <class F>
Status view_async(const std::shared_ptr<AppCore>& core, const std::string& label, F f) {
  return core->async([core, label, f]() -> Status {
    auto id = core->web_view_id(label);
    if (!id) return id.error();
    return f(*core->backend, *id);
  });
}

// Synchronous web-view lookup. The Result<T> is f's result or the web_view_id error.
template <class T, class F>
Result<T> view_sync(const std::shared_ptr<AppCore>& core, const std::string& label, F f) {
  return core->sync<T>([core, label, f]() -> Result<T> {
    auto id = core->web_view_id(label);
    if (!id) return id.error();
    return f(*core->backend, *id);
  });
}

}  // namespace

// --- AppWindow ---------------------------------------------------------------

#define TK_WINDOW_ASYNC(method, call) \
  Status AppWindow::method() const { return window_async(core_, label_, [](Backend& b, WindowId id) { return b.call(id); }); }

// Each line expands to an argument-less const AppWindow method that forwards to the named Backend
// call. For example, show() runs Backend::show_window on the id found for label_.
TK_WINDOW_ASYNC(show, show_window)
TK_WINDOW_ASYNC(hide, hide_window)
TK_WINDOW_ASYNC(focus, focus_window)
TK_WINDOW_ASYNC(minimize, minimize_window)
TK_WINDOW_ASYNC(unminimize, unminimize_window)
TK_WINDOW_ASYNC(maximize, maximize_window)
TK_WINDOW_ASYNC(unmaximize, unmaximize_window)
TK_WINDOW_ASYNC(close, close_window)
TK_WINDOW_ASYNC(destroy, destroy_window)
TK_WINDOW_ASYNC(start_drag, start_window_drag)
#undef TK_WINDOW_ASYNC

Status AppWindow::set_fullscreen(bool on) const {
  // The flag is captured by value because the queued lambda may run after this method has
  // returned.
  return window_async(core_, label_, [on](Backend& b, WindowId id) { return b.set_fullscreen(id, on); });
}

Status AppWindow::set_title(const std::string& title) const {
  // The title is copied into the lambda, so the queued task never refers to the caller's string.
  return window_async(core_, label_, [title](Backend& b, WindowId id) { return b.set_window_title(id, title); });
}

bool AppWindow::request_round_corners() const {
  auto r = window_sync<bool>(core_, label_, [](Backend& b, WindowId id) -> Result<bool> { return b.request_round_corners(id); });
  // Any error, including a window that no longer exists, reads as false.
  return r.ok() && *r;
}

Result<double> AppWindow::scale_factor() const {
  return window_sync<double>(core_, label_, [](Backend& b, WindowId id) { return b.scale_factor(id); });
}
Result<PhysicalSize> AppWindow::inner_size() const {
  return window_sync<PhysicalSize>(core_, label_, [](Backend& b, WindowId id) { return b.inner_size(id); });
}
Result<PhysicalSize> AppWindow::outer_size() const {
  return window_sync<PhysicalSize>(core_, label_, [](Backend& b, WindowId id) { return b.outer_size(id); });
}
Result<PhysicalPosition> AppWindow::outer_position() const {
  return window_sync<PhysicalPosition>(core_, label_, [](Backend& b, WindowId id) { return b.outer_position(id); });
}
Status AppWindow::set_size(PhysicalSize size) const {
  return window_async(core_, label_, [size](Backend& b, WindowId id) { return b.set_inner_size(id, size); });
}
Status AppWindow::set_position(PhysicalPosition pos) const {
  return window_async(core_, label_, [pos](Backend& b, WindowId id) { return b.set_outer_position(id, pos); });
}

#define TK_WINDOW_QUERY(method, call) \
  Result<bool> AppWindow::method() const { return window_sync<bool>(core_, label_, [](Backend& b, WindowId id) { return b.call(id); }); }
// Each line expands to a Result<bool> query run synchronously through window_sync.
TK_WINDOW_QUERY(is_maximized, is_maximized)
TK_WINDOW_QUERY(is_minimized, is_minimized)
TK_WINDOW_QUERY(is_fullscreen, is_fullscreen)
TK_WINDOW_QUERY(is_visible, is_visible)
TK_WINDOW_QUERY(is_focused, is_focused)
TK_WINDOW_QUERY(is_resizable, is_resizable)
#undef TK_WINDOW_QUERY

void AppWindow::on_event(WindowEventHandler handler) const {
  // The core and label are copied so that the posted task does not depend on this handle still
  // existing.
  auto core = core_;
  auto label = label_;
  // The handler is boxed once, and the registered list stores this shared pointer rather than
  // another copy.
  auto boxed = std::make_shared<WindowEventHandler>(std::move(handler));
  // Always a message, even on the main thread: events handled before it are not seen.
  (void)core->backend->post([core, label, boxed] {
    // The handler is registered only if the window still exists when the message runs; otherwise
    // it is dropped silently. post's own result is discarded.
    if (core->window_id(label)) core->window_handlers[label].push_back(boxed);
  });
}

std::vector<WebViewHandle> AppWindow::web_views() const {
  std::vector<std::string> labels;
  {
    // Labels are gathered under registry_mutex, and handles are built only after the lock is
    // released, so web_view_handle runs unlocked.
    std::lock_guard lock(core_->registry_mutex);
    for (const auto& [l, e] : core_->web_views) {
      if (e.window == label_) labels.push_back(l);
    }
  }
  std::vector<WebViewHandle> out;
  for (auto& l : labels) out.push_back(core_->web_view_handle(l));
  return out;
}

ApplicationHandle AppWindow::app() const { return core_->handle(); }

Result<std::vector<Monitor>> AppWindow::monitors() const {
  // The id goes unused. The lookup only makes a vanished window an error before the backend lists
  // monitors.
  return window_sync<std::vector<Monitor>>(core_, label_, [](Backend& b, WindowId) -> Result<std::vector<Monitor>> {
    return b.monitors();
  });
}

// --- WebViewHandle -----------------------------------------------------------

Status WebViewHandle::eval(const std::string& script) const {
  return view_async(core_, label_, [script](Backend& b, WebViewId id) { return b.eval(id, script); });
}
Status WebViewHandle::navigate(const std::string& url) const {
  return view_async(core_, label_, [url](Backend& b, WebViewId id) { return b.navigate(id, url); });
}
Result<std::string> WebViewHandle::url() const {
  return view_sync<std::string>(core_, label_, [](Backend& b, WebViewId id) { return b.web_view_url(id); });
}
Status WebViewHandle::set_bounds(LogicalRect r) const {
  return view_async(core_, label_, [r](Backend& b, WebViewId id) { return b.set_web_view_bounds(id, r); });
}
Result<LogicalRect> WebViewHandle::bounds() const {
  return view_sync<LogicalRect>(core_, label_, [](Backend& b, WebViewId id) { return b.web_view_bounds(id); });
}
Status WebViewHandle::focus() const {
  // Unlike the other web-view actions, focus waits through view_sync<void>, so its Status carries
  // the backend's result.
  return view_sync<void>(core_, label_, [](Backend& b, WebViewId id) { return b.focus_web_view(id); });
}
Status WebViewHandle::go_back() const {
  return view_async(core_, label_, [](Backend& b, WebViewId id) { return b.go_back(id); });
}
Status WebViewHandle::go_forward() const {
  return view_async(core_, label_, [](Backend& b, WebViewId id) { return b.go_forward(id); });
}
Status WebViewHandle::reload() const {
  return view_async(core_, label_, [](Backend& b, WebViewId id) { return b.reload(id); });
}
Result<bool> WebViewHandle::can_go_back() const {
  return view_sync<bool>(core_, label_, [](Backend& b, WebViewId id) { return b.can_go_back(id); });
}
Result<bool> WebViewHandle::can_go_forward() const {
  return view_sync<bool>(core_, label_, [](Backend& b, WebViewId id) { return b.can_go_forward(id); });
}
Status WebViewHandle::set_swipe_navigation(bool enabled) const {
  return view_async(core_, label_, [enabled](Backend& b, WebViewId id) { return b.set_swipe_navigation(id, enabled); });
}

namespace {
// Presents one web view's backend navigation calls through the NativeWebView interface. It holds a
// reference to the backend, so it must not outlive the synchronous task that creates it.
class BackendNativeWebView final : public NativeWebView {
 public:
  BackendNativeWebView(Backend& backend, WebViewId id) : b_(backend), id_(id) {}
  Status go_back() override { return b_.go_back(id_); }
  Status go_forward() override { return b_.go_forward(id_); }
  Status reload() override { return b_.reload(id_); }
  Result<bool> can_go_back() override { return b_.can_go_back(id_); }
  Result<bool> can_go_forward() override { return b_.can_go_forward(id_); }
  Status set_swipe_navigation(bool enabled) override { return b_.set_swipe_navigation(id_, enabled); }

 private:
  Backend& b_;
  WebViewId id_;
};
}  // namespace

// Runs f on the backend side while the web view is known to exist. The adapter lives only for that
// call. Success says only that the web view was found, since f returns nothing.
Status WebViewHandle::with_native(const std::function<void(NativeWebView&)>& f) const {
  return view_sync<void>(core_, label_, [f](Backend& b, WebViewId id) -> Status {
    BackendNativeWebView native(b, id);
    f(native);
    return {};
  });
}

// Reads the registry directly instead of going through the backend. It returns nothing once the
// web view is no longer registered.
std::optional<AppWindow> WebViewHandle::window() const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->web_views.find(label_);
  if (it == core_->web_views.end()) return std::nullopt;
  return core_->window_handle(it->second.window);
}

}  // namespace tk
