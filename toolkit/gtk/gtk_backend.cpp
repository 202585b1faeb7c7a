// The GTK backend's life: start-up, the event loop and main-thread posting.

#include "toolkit/gtk/gtk_backend.hpp"

#include "gtk_backend_impl.hpp"

namespace tk::gtk {

// Builds the error text from its argument: "window" gives "window not found".
Error not_found(std::string_view what) { return make_error(std::string(what) + " not found"); }

// Each connection allocates its own SignalCtx. GLib calls release when the handler's closure is
// destroyed, on disconnect or when the instance is finalized, so the context lives exactly as long
// as the handler. G_CONNECT_AFTER is used when after is set.
gulong connect_ctx(gpointer instance, const char* signal, GCallback callback, GtkBackend* backend,
                   std::uint64_t id, bool after) {
  auto* ctx = new SignalCtx{backend, id};
  auto release = [](gpointer data, GClosure*) { delete static_cast<SignalCtx*>(data); };
  return g_signal_connect_data(instance, signal, callback, ctx, release, after ? G_CONNECT_AFTER : GConnectFlags(0));
}

namespace {

// Holds a shared_ptr to the queue, so the queue stays valid while the idle source is pending, even
// after the backend is gone.
struct Drain {
  std::shared_ptr<MainQueue> queue;

  // Pops one task at a time under the lock and runs it outside the lock, so a task may post. Tasks
  // posted meanwhile are picked up in the same pass. It stops once the queue is empty, closed or
  // stopping, clears scheduled so the next post adds a new source, and G_SOURCE_REMOVE makes GLib
  // free this Drain through release.
  static gboolean run(gpointer data) {
    MainQueue* q = static_cast<Drain*>(data)->queue.get();
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(q->mutex);
        if (q->tasks.empty() || !q->alive || q->stopping) {
          q->scheduled = false;
          return G_SOURCE_REMOVE;
        }
        task = std::move(q->tasks.front());
        q->tasks.pop_front();
      }
      // A task that throws is abandoned, and the tasks after it still run.
      guarded([&] { task(); });
    }
  }
  static void release(gpointer data) { delete static_cast<Drain*>(data); }
};

}  // namespace

// Empty tasks and a closed queue are refused with false. The scheduled flag keeps at most one idle
// source added at a time: only the first post after a drain adds one, and later posts just append.
bool post_to(const std::shared_ptr<MainQueue>& queue, std::function<void()> task) {
  if (!task) return false;
  std::lock_guard lock(queue->mutex);
  if (!queue->alive) return false;
  queue->tasks.push_back(std::move(task));
  if (!queue->scheduled) {
    queue->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Drain::run, new Drain{queue}, &Drain::release);
  }
  return true;
}

// From now on every post fails; the tasks still queued are dropped unrun.
void GtkBackend::close_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->alive = false;
    dropped.swap(queue_->tasks);
  }
  dropped.clear();  // outside the lock: a task's destructor may post
}

// self_ holds a pointer to this backend. The weak copies handed out by weak_self() expire when it
// is reset.
GtkBackend::GtkBackend() : queue_(std::make_shared<MainQueue>()), self_(std::make_shared<GtkBackend*>(this)) {}

GtkBackend::~GtkBackend() {
  // Reset first, so callbacks that come during teardown already find the backend gone.
  self_.reset();
  close_queue();
  std::vector<WindowId> ids;
  // The ids are collected first so that windows_ is not iterated while finish_destroy runs on each
  // window; false is passed as its report argument.
  for (auto& [id, w] : windows_) ids.push_back(id);
  for (WindowId id : ids) finish_destroy(id, false);
  if (context_ != nullptr) {
    if (download_handler_ != 0) g_signal_handler_disconnect(context_, download_handler_);
    // The web context may outlive the backend, so each scheme entry is cut off from it before the
    // context reference is dropped.
    for (auto& s : schemes_) s->backend_gone();
    g_object_unref(context_);
  }
}

Status GtkBackend::init(BackendEvents events) {
  if (initialised_) return make_error("backend already initialised");
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display (is DISPLAY set?)");
  main_thread_ = std::this_thread::get_id();
  queue_->main_thread = main_thread_;
  events_ = std::move(events);
  // The GL check is made once, at init. Web views added later use the result, unless a test
  // changes it with set_software_gl.
  software_gl_ = software_gl_only(g_getenv("LIBGL_ALWAYS_SOFTWARE"), render_node_present("/dev/dri"));
  context_ = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  download_handler_ = connect_downloads();
  {
    std::lock_guard lock(queue_->mutex);
    // The queue opens only after initialisation has succeeded; posts made before then fail.
    queue_->alive = true;
  }
  initialised_ = true;
  return ok_status();
}

int GtkBackend::run(std::function<void()> on_ready) {
  // Returns 1 if the backend is not initialised or a loop is already running. If quit came before
  // run, gtk_main is skipped, but the queue is still closed and on_loop_ended still called.
  if (!initialised_ || running_) return 1;
  if (!quit_requested_) {
    running_ = true;
    if (on_ready) {
      // Posted rather than called, so on_ready runs from inside the loop once gtk_main is running.
      post(std::move(on_ready));
    }
    gtk_main();
    running_ = false;
  }
  // Closed after gtk_main returns: an idle source added from then on would never run.
  close_queue();
  if (events_.on_loop_ended) events_.on_loop_ended();
  return exit_code_;
}

void GtkBackend::quit(int exit_code) {
  exit_code_ = exit_code;
  // When quit comes before run, this flag makes run skip the loop altogether.
  quit_requested_ = true;
  {
    std::lock_guard lock(queue_->mutex);
    // Stops the draining at once, even before gtk_main has returned.
    queue_->stopping = true;
  }
  // gtk_main_quit is called only while a loop level is active.
  if (running_ && gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::release_callbacks() {
  if (running_) quit(exit_code_);
  close_queue();
  // The handlers and hooks are moved into locals and the stored ones cleared, so the callables are
  // destroyed only when this function returns, after the backend no longer holds any of them.
  std::vector<SchemeHandler> handlers;
  std::vector<WebViewHooks> hooks;
  for (auto& s : schemes_) handlers.push_back(std::move(s->handler));
  for (auto& s : schemes_) s->handler = nullptr;
  for (auto& [id, v] : web_views_) hooks.push_back(std::move(v->hooks));
  for (auto& [id, v] : web_views_) v->hooks = {};
}

bool GtkBackend::post(std::function<void()> task) { return post_to(queue_, std::move(task)); }

// Always false before init, when no main thread has been recorded yet.
bool GtkBackend::is_main_thread() const { return initialised_ && std::this_thread::get_id() == main_thread_; }

std::shared_ptr<GtkWindowRec> GtkBackend::find_window(WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<GtkWebView> GtkBackend::find_web_view(WebViewId id) const {
  auto it = web_views_.find(id);
  return it == web_views_.end() ? nullptr : it->second;
}

std::shared_ptr<GtkWebView> GtkBackend::web_view_for(WebKitWebView* view) const {
  if (view == nullptr) return nullptr;
  // A linear search over all web views, comparing the native pointer.
  for (auto& [id, v] : web_views_) {
    if (v->view == view) return v;
  }
  return nullptr;
}

std::shared_ptr<GtkWindowRec> GtkBackend::window_for(GtkWindow* window) const {
  for (auto& [id, w] : windows_) {
    if (w->window == window) return w;
  }
  return nullptr;
}

GtkWindow* GtkBackend::native_window(WindowId id) const {
  auto w = find_window(id);
  return w ? w->window : nullptr;
}

WebKitWebView* GtkBackend::native_web_view(WebViewId id) const {
  auto v = find_web_view(id);
  return v ? v->view : nullptr;
}

bool GtkBackend::emit(WindowId id, const WindowEvent& event) {
  bool keep = false;
  // Copied: the callback may replace the events or destroy this window.
  auto callback = events_.on_window_event;
  // keep stays false when there is no callback or it throws.
  if (callback) guarded([&] { keep = callback(id, event); });
  return keep;
}

void GtkBackend::user_input(WindowId id) {
  if (!find_window(id)) return;
  auto callback = events_.on_user_input;
  if (callback) guarded([&] { callback(id); });
}

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace tk::gtk

namespace tk {

std::unique_ptr<Backend> make_default_backend() { return gtk::make_gtk_backend(); }

}  // namespace tk
