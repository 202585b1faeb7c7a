// The web view's signals turned into the toolkit's hooks: navigation policy,
// new windows, page loads, titles, downloads, and zoom by keys and wheel.

#include <gdk/gdkkeysyms.h>
#include <libsoup/soup.h>

#include "gtk_backend_impl.hpp"

namespace tk::gtk {
namespace {

GtkBackend* backend_of(gpointer data) { return static_cast<SignalCtx*>(data)->backend; }

std::shared_ptr<GtkWebView> view_of(gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  return ctx->backend->find_web_view(ctx->id);
}

std::string lower_scheme(const char* uri) {
  char* s = uri != nullptr ? g_uri_parse_scheme(uri) : nullptr;
  std::string out = s != nullptr ? s : "";
  g_free(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// Asks the navigation hook. A web view without one follows only the load the
// application asked for: no page moves it anywhere. A hook that throws refuses.
bool allowed(const std::shared_ptr<GtkWebView>& v, const std::string& url) {
  auto hook = v->hooks.on_navigation;  // copied: the hook may drop this web view
  if (!hook) return v->app_load_uri == url;
  bool ok = false;
  guarded([&] { ok = hook(url); });
  return ok;
}

WebKitBackForwardListItem* current_entry(const GtkWebView& v) {
  return webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(v.view));
}

// Whether a back/forward navigation now decided is the application's step.
// The engine moves the history's current entry to a step's target before its
// navigation is decided, so the step is the application's only while the
// entry is the one it asked for. A page's own step that overtook it towards
// that same entry goes where the application asked, and is admitted too.
bool app_step_admits(GtkWebView& v) {
  if (!v.app_step.target) return false;
  if (current_entry(v) != v.app_step.target.get()) {
    v.app_step = {};
    return false;
  }
  v.app_step.decided = true;
  return true;
}

// The history moved. A step that makes no navigation (onto an entry of the
// same document) is over once the current entry has reached its target and
// then leaves it: that move belongs to another step.
void on_history_changed(WebKitBackForwardList* list, WebKitBackForwardListItem*, gpointer, gpointer data) {
  auto v = view_of(data);
  if (!v || !v->app_step.target) return;
  if (webkit_back_forward_list_get_current_item(list) == v->app_step.target.get()) {
    v->app_step.reached = true;
  } else if (v->app_step.reached && !v->app_step.decided) {
    v->app_step = {};
  }
}

// Every request is asked on its own, with what the engine says of the
// user's gesture: nothing else tells a frame's timer from a click.
void ask_new_window(const std::shared_ptr<GtkWebView>& v, WebKitNavigationAction* action) {
  auto hook = v->hooks.on_new_window;
  if (!hook) return;
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowRequest request{raw != nullptr ? raw : "", webkit_navigation_action_is_user_gesture(action) != FALSE};
  guarded([&] { (void)hook(request); });
}

// The scripts held during a load the application asked for run now, in order.
void release_held_scripts(GtkWebView& v) {
  if (!v.app_load_pending) return;
  v.app_load_pending = false;
  std::vector<std::string> held;
  held.swap(v.held_scripts);
  for (const auto& script : held) {
    webkit_web_view_evaluate_javascript(v.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

gboolean judge_navigation_action(GtkBackend* b, const std::shared_ptr<GtkWebView>& v,
                                 WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  std::string uri = raw != nullptr ? raw : "";
  std::string scheme = lower_scheme(raw);
  WebKitPolicyDecision* d = WEBKIT_POLICY_DECISION(decision);

  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
    // A remote page's history.back() can land on a local entry: only the
    // application may walk the history into a local page, or move a web view
    // that has no navigation hook.
    const bool restricted = b->local_schemes().count(scheme) != 0 || !v->hooks.on_navigation;
    if (!app_step_admits(*v) && restricted) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // A step may only move a frame, and nothing here tells which: the hook is
    // not asked. Every top-level entry passed the hook when it was first
    // loaded; one that is fetched again is judged at its response.
    return FALSE;
  }
  if (policy_phase(scheme, b->local_schemes()) == PolicyPhase::Response) return FALSE;
  // A frame can ask for these too and cannot be told from the top: without
  // the user's gesture nothing is handed to the hook, so no page or frame
  // launches a desktop handler on its own.
  if (!webkit_navigation_action_is_user_gesture(action) || !allowed(v, uri)) {
    webkit_policy_decision_ignore(d);
    // Refused here, no load follows that would release them.
    release_held_scripts(*v);
    return TRUE;
  }
  return FALSE;
}

gboolean judge_response(const std::shared_ptr<GtkWebView>& v, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* raw = webkit_uri_response_get_uri(response);
  std::string uri = raw != nullptr ? raw : "";
  if (!allowed(v, uri)) {
    // Ignoring at the response leaves the current page as it was.
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  // What the page cannot show, or is sent as an attachment, becomes a download.
  bool attachment = false;
  if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
    char* disposition = nullptr;
    if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
      attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
      g_free(disposition);
    }
  }
  if (attachment || !webkit_response_policy_decision_is_mime_type_supported(decision)) {
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto v = view_of(data);
  if (!v) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return judge_navigation_action(backend_of(data), v, WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      ask_new_window(v, webkit_navigation_policy_decision_get_navigation_action(
                            WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      // The backend never opens a window of its own. Once ignored here, a
      // link's request does not come again to `create`: it is asked once.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return judge_response(v, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto v = view_of(data);
  if (!v) return nullptr;
  ask_new_window(v, action);
  return nullptr;  // no window: window.open gives the page null
}

// Only the main frame's loads are reported here. A TLS failure comes here
// too: nothing handles `load-failed-with-tls-errors`, and the engine then
// reports it as a failed load.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error, gpointer data) {
  // A navigation refused at its response ends this way: the page stays, no error page.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return TRUE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  // Failed before it committed: the current page is still there, and stays
  // when the hook says so (returning TRUE shows no error page).
  if (event != WEBKIT_LOAD_STARTED) return FALSE;
  auto v = view_of(data);
  if (!v) return FALSE;
  auto hook = v->hooks.on_load_failed;
  bool keep = false;
  if (hook) guarded([&] { keep = hook(failing_uri != nullptr ? failing_uri : ""); });
  return keep ? TRUE : FALSE;
}

// A top-level about: page gets no response to judge, and at its navigation
// action it cannot be told from a frame's: it is judged once it committed
// (which only the top frame reports), and a refusal steps back to the page
// before it. Whatever the application asked for ends with a commit.
void on_commit(WebKitWebView* view, const std::shared_ptr<GtkWebView>& v) {
  v->app_step = {};
  const char* uri = webkit_web_view_get_uri(view);
  const bool refused =
      !v->app_load_pending && uri != nullptr && lower_scheme(uri) == "about" && !allowed(v, uri);
  v->app_load_uri.reset();
  if (!refused) return;
  if (webkit_web_view_can_go_back(view)) {
    begin_app_step(*v, webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view)));
    webkit_web_view_go_back(view);
  } else {
    webkit_web_view_stop_loading(view);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto v = view_of(data);
  if (!v) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    on_commit(view, v);
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_FINISHED) release_held_scripts(*v);
  auto hook = v->hooks.on_page_load;
  if (!hook) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadEvent e = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished;
  guarded([&] { hook(e, uri != nullptr ? uri : ""); });
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto v = view_of(data);
  if (!v) return;
  auto hook = v->hooks.on_title_changed;
  if (!hook) return;
  const char* title = webkit_web_view_get_title(view);
  guarded([&] { hook(title != nullptr ? title : ""); });
}

enum class ZoomStep { In, Out, Reset };

double zoomed(double zoom, ZoomStep step) {
  switch (step) {
    case ZoomStep::In:
      return std::min(5.0, zoom * 1.1);
    case ZoomStep::Out:
      return std::max(0.25, zoom / 1.1);
    case ZoomStep::Reset:
      break;
  }
  return 1.0;
}

void apply_zoom(WebKitWebView* view, ZoomStep step) {
  webkit_web_view_set_zoom_level(view, zoomed(webkit_web_view_get_zoom_level(view), step));
}

// A page that closes itself (window.close()) closes its window as the user's
// close would, but only a window that holds that page alone: a page in a
// composed window cannot close the window around the others.
void on_close(WebKitWebView*, gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  auto v = ctx->backend->find_web_view(ctx->id);
  if (!v) return;
  auto w = ctx->backend->find_window(v->window);
  if (!w || w->web_views.size() != 1) return;
  guarded([&] { ctx->backend->handle_close_request(w->id); });
}

// WebKitGTK has no zoom keys of its own; when asked for, Ctrl with +, - and 0 zoom the page.
gboolean on_key_press(WebKitWebView* view, GdkEventKey* event, gpointer data) {
  auto v = view_of(data);
  if (!v || !v->zoom_hotkeys || (event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      apply_zoom(view, ZoomStep::In);
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      apply_zoom(view, ZoomStep::Out);
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      apply_zoom(view, ZoomStep::Reset);
      return TRUE;
    default:
      return FALSE;
  }
}

// Ctrl with the wheel zooms like Ctrl with + and -. Smooth deltas (touchpads)
// add up, one step per whole notch; without Ctrl the page scrolls as usual.
gboolean on_scroll(WebKitWebView* view, GdkEventScroll* event, gpointer data) {
  auto v = view_of(data);
  if (!v || !v->zoom_hotkeys || (event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->direction) {
    case GDK_SCROLL_UP:
      apply_zoom(view, ZoomStep::In);
      return TRUE;
    case GDK_SCROLL_DOWN:
      apply_zoom(view, ZoomStep::Out);
      return TRUE;
    case GDK_SCROLL_SMOOTH: {
      double dx = 0, dy = 0;
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
      v->wheel_zoom_delta += dy;
      for (; v->wheel_zoom_delta <= -1.0; v->wheel_zoom_delta += 1.0) apply_zoom(view, ZoomStep::In);
      for (; v->wheel_zoom_delta >= 1.0; v->wheel_zoom_delta -= 1.0) apply_zoom(view, ZoomStep::Out);
      return TRUE;
    }
    default:
      return TRUE;  // sideways with Ctrl: neither zoom nor scroll
  }
}

// Downloads report to the web view that started them, found again by id.
struct DownloadCtx {
  std::weak_ptr<GtkBackend*> backend;
  WebViewId web_view;
  bool failed = false;
};

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadCtx*>(data)->failed = true; }

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* ctx = static_cast<DownloadCtx*>(data);
  auto backend = ctx->backend.lock();
  if (!backend) return;
  auto v = (*backend)->find_web_view(ctx->web_view);
  if (!v) return;
  auto hook = v->hooks.on_download;
  if (!hook) return;
  DownloadEvent e;
  e.kind = DownloadEvent::Kind::Finished;
  e.url = download_url(download);
  e.success = !ctx->failed;
  if (const char* dest = webkit_download_get_destination(download)) {
    char* path = g_str_has_prefix(dest, "file:") ? g_filename_from_uri(dest, nullptr, nullptr) : g_strdup(dest);
    if (path != nullptr) e.destination = path;
    g_free(path);
  }
  guarded([&] { (void)hook(e); });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* b = static_cast<GtkBackend*>(data);
  auto v = b->web_view_for(webkit_download_get_web_view(download));
  if (!v) return;
  auto hook = v->hooks.on_download;
  if (!hook) return;
  DownloadEvent e;
  e.kind = DownloadEvent::Kind::Requested;
  e.url = download_url(download);
  bool go = true;
  guarded([&] { go = hook(e); });
  if (!go) {
    webkit_download_cancel(download);
    return;
  }
  auto* ctx = new DownloadCtx{b->weak_self(), v->id};
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), ctx);
  g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), ctx,
                        [](gpointer p, GClosure*) { delete static_cast<DownloadCtx*>(p); }, GConnectFlags(0));
}

}  // namespace

void begin_app_step(GtkWebView& v, WebKitBackForwardListItem* target) {
  v.app_step = {};
  if (target == nullptr) return;
  v.app_step.target.reset(WEBKIT_BACK_FORWARD_LIST_ITEM(g_object_ref(target)), g_object_unref);
  if (const char* uri = webkit_back_forward_list_item_get_uri(target)) v.app_load_uri = uri;
}

PolicyPhase policy_phase(std::string_view scheme, const std::set<std::string>& local_schemes) {
  static const std::set<std::string, std::less<>> web = {"http", "https", "data", "blob", "about"};
  if (web.count(scheme) != 0 || local_schemes.count(std::string(scheme)) != 0) return PolicyPhase::Response;
  return PolicyPhase::NavigationAction;
}

// A web view takes the presses of the pointer over it, and they never reach
// its window: it tells the window before it handles one.
static gboolean on_pointer_press(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* ctx = static_cast<SignalCtx*>(data);
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_BUTTON_PRESS && type != GDK_TOUCH_BEGIN) return FALSE;
  if (auto v = ctx->backend->find_web_view(ctx->id)) ctx->backend->user_input(v->window);
  return FALSE;
}

void GtkBackend::connect_web_view_signals(GtkWebView& v) {
  connect_ctx(v.view, "button-press-event", G_CALLBACK(on_pointer_press), this, v.id);
  connect_ctx(v.view, "touch-event", G_CALLBACK(on_pointer_press), this, v.id);
  connect_ctx(v.view, "decide-policy", G_CALLBACK(on_decide_policy), this, v.id);
  connect_ctx(v.view, "create", G_CALLBACK(on_create), this, v.id);
  connect_ctx(v.view, "load-failed", G_CALLBACK(on_load_failed), this, v.id);
  connect_ctx(v.view, "load-changed", G_CALLBACK(on_load_changed), this, v.id);
  connect_ctx(webkit_web_view_get_back_forward_list(v.view), "changed", G_CALLBACK(on_history_changed), this, v.id);
  connect_ctx(v.view, "notify::title", G_CALLBACK(on_title), this, v.id);
  connect_ctx(v.view, "key-press-event", G_CALLBACK(on_key_press), this, v.id);
  connect_ctx(v.view, "scroll-event", G_CALLBACK(on_scroll), this, v.id);
  connect_ctx(v.view, "close", G_CALLBACK(on_close), this, v.id);
  connect_ctx(v.view, "print", G_CALLBACK(on_print_request), this, v.id);
}

gulong GtkBackend::connect_downloads() {
  return g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
}

}  // namespace tk::gtk
