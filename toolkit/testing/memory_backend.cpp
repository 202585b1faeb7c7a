/*
 * An in-memory Backend for tests: windows and web views are records in maps keyed by ids from one
 * shared counter, and each platform call reads or edits those records. A mutex-guarded task queue
 * stands in for the main thread: post() appends, pump() runs tasks outside the lock, and
 * end_loop() closes the queue so later posts fail. Navigations pass through follow() and commit(),
 * which ask the web view's hooks and append to a browser-like history. The simulate_ and inject_
 * methods call the same hooks and the BackendEvents given to init(), and bridge and scheme replies
 * keep only their first answer.
 */
#include "toolkit/testing/memory_backend.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tk::testing {

namespace {
// The error for an id that names no record, or a window already closed.
Error not_found() { return make_error("not found"); }
}  // namespace

// init() later resets this to its own thread, so is_main_thread() answers for whichever thread
// called init() last.
MemoryBackend::MemoryBackend() : main_thread_(std::this_thread::get_id()) {}
MemoryBackend::~MemoryBackend() {
  // Cleared before end_loop() so destruction never calls into the application; queued tasks are
  // still dropped.
  events_.on_loop_ended = nullptr;  // the application is already gone
  end_loop();
}

std::unique_ptr<MemoryBackend> make_memory_backend() { return std::make_unique<MemoryBackend>(); }

// --- loop ---------------------------------------------------------------

Status MemoryBackend::init(BackendEvents events) {
  events_ = std::move(events);
  // Taken again here because init() may run on a different thread from the constructor.
  main_thread_ = std::this_thread::get_id();
  return {};
}

Status MemoryBackend::register_scheme(const std::string& scheme, SchemeHandler handler) {
  schemes_[scheme] = std::move(handler);
  return {};
}

// The result is the code quit() stored before or during on_ready, else 0.
int MemoryBackend::run(std::function<void()> on_ready) {
  // The test drives the loop: run() only makes it ready and returns.
  if (on_ready) on_ready();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void MemoryBackend::quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    // Stored before end_loop() so an on_loop_ended handler already sees the code through
    // exit_code().
    exit_code_ = exit_code;
  }
  end_loop();
}

bool MemoryBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // After end_loop() every post is refused, so the task is never run.
  if (!alive_) return false;
  queue_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

bool MemoryBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Loops until the queue is empty, so tasks posted by running tasks also run in this call; the lock
// is released around each task so it can post. If a task ends the loop, pumping stops at the next
// check.
std::size_t MemoryBackend::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || !alive_) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

// Each round pumps and then tests pred; the wait is capped at 5 ms so pred is re-checked even when
// nothing is posted. A post or end_loop() wakes it early. With the default 5000 ms, a pred that
// never holds returns false after about five seconds.
bool MemoryBackend::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                   [&] { return !queue_.empty() || !alive_; });
  }
}

void MemoryBackend::pump_for(std::chrono::milliseconds duration) {
  // The predicate never holds, so this pumps until the duration has passed.
  pump_until([] { return false; }, duration);
}

// Only the first call fires on_loop_ended, because was_alive is false on every later call.
void MemoryBackend::end_loop() {
  std::deque<std::function<void()>> dropped;
  bool was_alive;
  {
    std::lock_guard lock(mutex_);
    was_alive = alive_;
    alive_ = false;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  // Dropped tasks are destroyed outside the lock: their captures may post.
  dropped.clear();
  if (was_alive && events_.on_loop_ended) events_.on_loop_ended();
}

// Handlers and hooks are moved into locals and destroyed when the function returns, after the lock
// is released. The scheme names stay in schemes_ with empty handlers, so registered_schemes()
// still lists them while request_scheme() answers nothing for them.
void MemoryBackend::release_callbacks() {
  end_loop();
  std::map<std::string, SchemeHandler> schemes;
  std::vector<WebViewHooks> hooks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, handler] : schemes_) schemes[name] = std::move(handler);
    for (auto& [id, wv] : web_views_) hooks.push_back(std::move(wv.attrs.hooks));
    for (auto& [id, wv] : web_views_) wv.attrs.hooks = {};
    for (auto& [name, handler] : schemes_) handler = nullptr;
  }
  // Destroyed outside the lock: what they hold may call back in.
}

bool MemoryBackend::loop_ended() const {
  std::lock_guard lock(mutex_);
  return !alive_;
}

std::optional<int> MemoryBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// --- injection ----------------------------------------------------------

void MemoryBackend::inject_user_input(WindowId id) {
  // Unknown and closed windows are ignored.
  if (win_or_null(id) != nullptr && events_.on_user_input) events_.on_user_input(id);
}

// The record is updated before the application's handler runs, so queries from the handler see the
// new size, position, focus or scale. Without a handler, keep is false and a CloseRequested
// destroys the window; unknown ids return false.
bool MemoryBackend::inject_window_event(WindowId id, const WindowEvent& event) {
  auto* w = win_or_null(id);
  if (!w) return false;
  switch (event.kind) {
    case WindowEventKind::Resized: w->inner = event.size; break;
    case WindowEventKind::Moved: w->position = event.position; break;
    case WindowEventKind::Focused: w->focused = event.focused; break;
    case WindowEventKind::ScaleFactorChanged:
      w->scale = event.scale_factor;
      w->inner = event.size;
      break;
    default: break;
  }
  bool keep = events_.on_window_event ? events_.on_window_event(id, event) : false;
  if (event.kind == WindowEventKind::CloseRequested && !keep) {
    (void)destroy_window(id);
  }
  return keep;
}

// Forward entries are dropped first: with history [a, b, c] at index 0, committing d gives [a, d]
// at index 1. Started and Finished then fire in that order, synchronously.
void MemoryBackend::commit(MemoryWebView& wv, const std::string& url) {
  if (!wv.history.empty() && wv.history_index + 1 < wv.history.size()) {
    wv.history.resize(wv.history_index + 1);
  }
  wv.history.push_back(url);
  wv.history_index = wv.history.size() - 1;
  wv.url = url;
  if (wv.attrs.hooks.on_page_load) wv.attrs.hooks.on_page_load(PageLoadEvent::Started, url);
  if (wv.attrs.hooks.on_page_load) wv.attrs.hooks.on_page_load(PageLoadEvent::Finished, url);
}

bool MemoryBackend::follow(WebViewId id, const std::string& url, bool asked_by_app) {
  auto* wv = wv_or_null(id);
  if (!wv) return false;
  // Without a hook only the application's own loads are followed.
  auto hook = wv->attrs.hooks.on_navigation;
  // With a hook its answer decides for both the application and the page; without one,
  // page-started navigations are refused.
  if (hook ? !hook(url) : !asked_by_app) return false;
  commit(*wv, url);
  return true;
}

bool MemoryBackend::simulate_navigation(WebViewId id, const std::string& url) { return follow(id, url, false); }

bool MemoryBackend::simulate_new_window(WebViewId id, const std::string& url, bool user_gesture) {
  auto* wv = wv_or_null(id);
  if (!wv) return false;
  // Only asks the hook; no window is created here, and a web view without the hook refuses.
  return wv->attrs.hooks.on_new_window ? wv->attrs.hooks.on_new_window(NewWindowRequest{url, user_gesture}) : false;
}

bool MemoryBackend::simulate_print(WebViewId id, bool user_action) {
  auto* wv = wv_or_null(id);
  if (!wv) return false;
  auto hook = wv->attrs.hooks.on_print;
  if (!hook || !hook(PrintRequest{wv->url, user_action})) return false;
  // The hook may have dropped the web view.
  if (auto* still = wv_or_null(id)) ++still->print_dialogs;
  return true;
}

// When the hook refuses or is absent, the failed URL is committed like any page, so it enters the
// history and fires page-load events.
bool MemoryBackend::simulate_load_failure(WebViewId id, const std::string& url) {
  auto* wv = wv_or_null(id);
  if (!wv) return false;
  auto hook = wv->attrs.hooks.on_load_failed;
  if (hook && hook(url)) return true;
  // The hook may have dropped the web view.
  if (auto* still = wv_or_null(id)) commit(*still, url);
  return false;
}

std::optional<SchemeResponse> MemoryBackend::request_scheme(const std::string& uri, const std::string& web_view_label) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto it = schemes_.find(uri.substr(0, colon));
  if (it == schemes_.end() || !it->second) return std::nullopt;
  SchemeRequest request;
  request.uri = uri;
  request.web_view_label = web_view_label;
  // Held in a shared_ptr so a reply sent after this returns has somewhere to go; only replies made
  // before the handler returns appear in the result, and the first one wins.
  auto answer = std::make_shared<std::optional<SchemeResponse>>();
  it->second(request, [answer](SchemeResponse r) {
    if (!answer->has_value()) *answer = std::move(r);
  });
  return *answer;
}

std::optional<BridgeAnswer> MemoryBackend::invoke(const std::string& web_view_label, const std::string& name,
                                                  const std::string& args_json, const std::string& origin_url) {
  // Written as the GTK backend's page script writes it: {"cmd":..., "args":...}.
  const std::string quoted = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return post_bridge_message(web_view_label, "{\"cmd\":" + quoted + ",\"args\":" + args_json + "}", origin_url);
}

std::optional<BridgeAnswer> MemoryBackend::post_bridge_message(const std::string& web_view_label,
                                                               const std::string& body,
                                                               const std::string& origin_url) {
  auto id = web_view_id(web_view_label);
  if (!id || !events_.on_bridge_message) return std::nullopt;
  auto answer = std::make_shared<std::optional<BridgeAnswer>>();
  // web_view_id() found this id, so operator[] reads an existing record rather than inserting one.
  std::string url = origin_url.empty() ? web_views_[*id].url : origin_url;
  events_.on_bridge_message(*id, url, body, [answer](bool ok, std::string payload) {
    if (!answer->has_value()) *answer = BridgeAnswer{ok, std::move(payload)};
  });
  // Runs replies the application posted to the queue; a reply that arrives later is not in the
  // result.
  pump();
  return *answer;
}

// --- inspection ---------------------------------------------------------

std::optional<WindowId> MemoryBackend::window_id(const std::string& label) const {
  for (const auto& [id, w] : windows_) {
    if (w.attrs.label == label && !w.closed) return id;
  }
  return std::nullopt;
}

std::optional<WebViewId> MemoryBackend::web_view_id(const std::string& label) const {
  for (const auto& [id, wv] : web_views_) {
    if (wv.attrs.label == label) return id;
  }
  return std::nullopt;
}

MemoryWindow* MemoryBackend::window(WindowId id) { return win_or_null(id); }
MemoryWebView* MemoryBackend::web_view(WebViewId id) { return wv_or_null(id); }
MemoryWindow* MemoryBackend::window(const std::string& label) {
  auto id = window_id(label);
  return id ? win_or_null(*id) : nullptr;
}
MemoryWebView* MemoryBackend::web_view(const std::string& label) {
  auto id = web_view_id(label);
  return id ? wv_or_null(*id) : nullptr;
}

std::vector<std::string> MemoryBackend::registered_schemes() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : schemes_) names.push_back(name);
  return names;
}

std::vector<std::string> MemoryBackend::evaluated_scripts(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Taken under the mutex because eval() appends under the same lock, possibly from another
  // thread.
  auto* wv = web_view(label);
  return wv ? wv->evaluated : std::vector<std::string>{};
}

std::vector<std::string> MemoryBackend::navigations_of(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto* wv = web_view(label);
  return wv ? wv->navigations : std::vector<std::string>{};
}

// Closed windows stay in the map but count as absent everywhere this is used.
MemoryWindow* MemoryBackend::win_or_null(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() || it->second.closed ? nullptr : &it->second;
}

MemoryWebView* MemoryBackend::wv_or_null(WebViewId id) {
  auto it = web_views_.find(id);
  return it == web_views_.end() ? nullptr : &it->second;
}

// --- windows ------------------------------------------------------------

Result<WindowId> MemoryBackend::create_window(const WindowAttributes& attrs) {
  // A refused creation consumes no id.
  if (fail_create_window) return make_error("window creation failed");
  // Windows and web views draw from the same counter, so their ids never coincide.
  WindowId id = next_id_++;
  MemoryWindow w;
  w.attrs = attrs;
  // The next_ values are not reset, so they apply to every later window until a test changes them.
  w.inner = next_inner_size;
  w.scale = next_scale_factor;
  w.visible = attrs.visible;
  w.maximized = attrs.maximized;
  w.fullscreen = attrs.fullscreen;
  windows_.emplace(id, std::move(w));
  return id;
}

// Declares w for the method body and returns the not-found error for missing or closed windows.
#define MEM_WIN(id)                   \
  auto* w = win_or_null(id);          \
  if (!w) return not_found();

// Goes through the application's handler like a user's close, so the window may stay open; the
// status is success either way.
Status MemoryBackend::close_window(WindowId id) {
  MEM_WIN(id);
  WindowEvent e;
  e.kind = WindowEventKind::CloseRequested;
  inject_window_event(id, e);
  return {};
}

// Removes the window's web views from both the map and the order list; the window record stays,
// marked closed, and Destroyed is reported last.
Status MemoryBackend::destroy_window(WindowId id) {
  MEM_WIN(id);
  for (WebViewId v : w->web_views) web_views_.erase(v);
  std::erase_if(web_view_order_, [&](WebViewId v) { return std::find(w->web_views.begin(), w->web_views.end(), v) != w->web_views.end(); });
  w->web_views.clear();
  w->closed = true;
  WindowEvent e;
  e.kind = WindowEventKind::Destroyed;
  if (events_.on_window_event) events_.on_window_event(id, e);
  return {};
}

Status MemoryBackend::show_window(WindowId id) { MEM_WIN(id); w->visible = true; w->operations.push_back("show"); return {}; }
Status MemoryBackend::hide_window(WindowId id) { MEM_WIN(id); w->visible = false; w->operations.push_back("hide"); return {}; }
Status MemoryBackend::focus_window(WindowId id) { MEM_WIN(id); w->focused = true; w->operations.push_back("focus"); return {}; }
Status MemoryBackend::minimize_window(WindowId id) { MEM_WIN(id); w->minimized = true; w->operations.push_back("minimize"); return {}; }
Status MemoryBackend::unminimize_window(WindowId id) { MEM_WIN(id); w->minimized = false; w->operations.push_back("unminimize"); return {}; }
Status MemoryBackend::maximize_window(WindowId id) { MEM_WIN(id); w->maximized = true; w->operations.push_back("maximize"); return {}; }
Status MemoryBackend::unmaximize_window(WindowId id) { MEM_WIN(id); w->maximized = false; w->operations.push_back("unmaximize"); return {}; }
Status MemoryBackend::set_fullscreen(WindowId id, bool on) { MEM_WIN(id); w->fullscreen = on; w->operations.push_back(on ? "fullscreen" : "unfullscreen"); return {}; }
Status MemoryBackend::set_window_title(WindowId id, const std::string& t) { MEM_WIN(id); w->attrs.title = t; return {}; }
Status MemoryBackend::set_window_icon(WindowId id, const Icon& icon) { MEM_WIN(id); w->attrs.icon = icon; return {}; }
Status MemoryBackend::start_window_drag(WindowId id) { MEM_WIN(id); ++w->drag_requests; return {}; }
// Each request is counted even when round corners are unsupported.
bool MemoryBackend::request_round_corners(WindowId id) {
  auto* w = win_or_null(id);
  if (!w) return false;
  ++w->round_corner_requests;
  return round_corners_supported;
}
Result<double> MemoryBackend::scale_factor(WindowId id) {
  MEM_WIN(id);
  if (fail_scale_factor) return make_error("scale factor unavailable");
  return w->scale;
}
Result<PhysicalSize> MemoryBackend::inner_size(WindowId id) {
  MEM_WIN(id);
  if (fail_inner_size) return make_error("inner size unavailable");
  return w->inner;
}
// With decorations and the default frame, an inner 1280x800 gives an outer 1282x821.
Result<PhysicalSize> MemoryBackend::outer_size(WindowId id) {
  MEM_WIN(id);
  if (!w->attrs.decorations) return w->inner;
  return PhysicalSize{w->inner.width + decorated_frame.width, w->inner.height + decorated_frame.height};
}
Result<PhysicalPosition> MemoryBackend::outer_position(WindowId id) { MEM_WIN(id); return w->position; }
Status MemoryBackend::set_inner_size(WindowId id, PhysicalSize s) { MEM_WIN(id); w->inner = s; return {}; }
Result<bool> MemoryBackend::is_resizable(WindowId id) { MEM_WIN(id); return w->attrs.resizable; }
Status MemoryBackend::set_outer_position(WindowId id, PhysicalPosition p) { MEM_WIN(id); w->position = p; return {}; }
Result<bool> MemoryBackend::is_maximized(WindowId id) { MEM_WIN(id); return w->maximized; }
Result<bool> MemoryBackend::is_minimized(WindowId id) { MEM_WIN(id); return w->minimized; }
Result<bool> MemoryBackend::is_fullscreen(WindowId id) { MEM_WIN(id); return w->fullscreen; }
Result<bool> MemoryBackend::is_visible(WindowId id) { MEM_WIN(id); return w->visible; }
Result<bool> MemoryBackend::is_focused(WindowId id) { MEM_WIN(id); return w->focused; }

#undef MEM_WIN

// --- web views ----------------------------------------------------------

#define MEM_WV(id)                    \
  auto* wv = wv_or_null(id);          \
  if (!wv) return not_found();

// The window is looked up before fail_add_web_view is checked, so a missing window reports not
// found even when the flag is set.
Result<WebViewId> MemoryBackend::add_web_view(WindowId window_id, WebViewAttributes attrs, LogicalRect bounds) {
  auto* w = win_or_null(window_id);
  if (!w) return not_found();
  if (fail_add_web_view) return make_error("web view creation failed");
  WebViewId id = next_id_++;
  MemoryWebView wv;
  wv.window = window_id;
  wv.bounds = bounds;
  // Read before attrs is moved on the next line; a focused new view takes focus from views in
  // every window.
  wv.focused = attrs.focus;
  wv.attrs = std::move(attrs);
  if (wv.focused) {
    for (auto& [_, other] : web_views_) other.focused = false;
  }
  // Copied before wv is moved into the map; the initial URL is committed without asking the
  // navigation hook.
  std::string url = wv.attrs.url;
  auto [it, _] = web_views_.emplace(id, std::move(wv));
  w->web_views.push_back(id);
  web_view_order_.push_back(id);
  commit(it->second, url);
  return id;
}

Status MemoryBackend::set_web_view_bounds(WebViewId id, LogicalRect bounds) { MEM_WV(id); wv->bounds = bounds; return {}; }
Result<LogicalRect> MemoryBackend::web_view_bounds(WebViewId id) { MEM_WV(id); return wv->bounds; }
Status MemoryBackend::focus_web_view(WebViewId id) {
  MEM_WV(id);
  // A refused focus leaves every web view's focus unchanged.
  if (fail_focus_web_view) return make_error("focus refused");
  for (auto& [_, other] : web_views_) other.focused = false;
  wv->focused = true;
  return {};
}
// Only recorded under the lock for the thread-safe copies; the script is never run.
Status MemoryBackend::eval(WebViewId id, const std::string& script) {
  std::lock_guard lock(mutex_);
  MEM_WV(id);
  wv->evaluated.push_back(script);
  return {};
}
// The request is logged even when the hook later refuses, and the status does not report a
// refusal.
Status MemoryBackend::navigate(WebViewId id, const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    MEM_WV(id);
    wv->navigations.push_back(url);
  }
  // Called after the lock is released: a hook that calls eval() would otherwise lock the same
  // non-recursive mutex twice.
  follow(id, url, true);
  return {};
}
Result<std::string> MemoryBackend::web_view_url(WebViewId id) { MEM_WV(id); return wv->url; }
// Logged before the failure check so refused requests appear too; the index moves without
// commit(), so history stays intact and no page-load events fire.
Status MemoryBackend::go_back(WebViewId id) {
  MEM_WV(id);
  wv->history_operations.push_back("back");
  if (fail_history_navigation) return make_error("back refused");
  // At the first entry nothing changes and success is still returned.
  if (wv->history_index > 0) wv->url = wv->history[--wv->history_index];
  return {};
}
Status MemoryBackend::go_forward(WebViewId id) {
  MEM_WV(id);
  wv->history_operations.push_back("forward");
  if (fail_history_navigation) return make_error("forward refused");
  if (wv->history_index + 1 < wv->history.size()) wv->url = wv->history[++wv->history_index];
  return {};
}
Status MemoryBackend::reload(WebViewId id) {
  MEM_WV(id);
  wv->history_operations.push_back("reload");
  if (fail_history_navigation) return make_error("reload refused");
  // Only counted; the URL and history stay as they are.
  ++wv->reloads;
  return {};
}
Result<bool> MemoryBackend::can_go_back(WebViewId id) {
  MEM_WV(id);
  if (fail_history_query) return make_error("history unavailable");
  // Derived from the index alone: history [a, b] at index 1 can go back but not forward.
  return wv->history_index > 0;
}
Result<bool> MemoryBackend::can_go_forward(WebViewId id) {
  MEM_WV(id);
  if (fail_history_query) return make_error("history unavailable");
  return wv->history_index + 1 < wv->history.size();
}
Status MemoryBackend::set_swipe_navigation(WebViewId id, bool enabled) { MEM_WV(id); wv->swipe = enabled; return {}; }

#undef MEM_WV

}  // namespace tk::testing

namespace tk {
// Programs linking this file get the in-memory backend as their default.
std::unique_ptr<Backend> make_default_backend() { return testing::make_memory_backend(); }
}  // namespace tk
