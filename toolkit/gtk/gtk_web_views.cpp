// Web views: one WebKitWebView per web view, placed on its window's overlay,
// with its own user content manager in the application's web context.

#include <algorithm>

#include "gtk_backend_impl.hpp"

namespace tk::gtk {
namespace {

// Creates, drives and forgets the engine web views that sit on a window's overlay. add_web_view
// builds a per-view user content manager carrying the page bridge and the init scripts, plus a
// settings object and the WebKitWebView. It then registers a GtkWebView record both in web_views_
// and in the window's list, connects its signals, and starts any first load. navigate and
// add_web_view set app_load_pending and app_load_uri before asking the engine to load, and while
// that flag is set eval queues scripts in held_scripts instead of running them. Every other method
// looks the id up first and returns not_found when the view is gone.
void focus_when_realized(GtkWidget* widget, gpointer) { gtk_widget_grab_focus(widget); }

std::string scheme_of(const std::string& url) {
  char* s = g_uri_parse_scheme(url.c_str());
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

}  // namespace

// Runs the URL through a WebKitURIRequest so that the returned string is the engine's own form of
// it rather than the caller's text; an empty string results when the request has no URI.
std::string engine_uri(const std::string& url) {
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  const char* uri = webkit_uri_request_get_uri(request);
  std::string out = uri != nullptr ? uri : "";
  g_object_unref(request);
  return out;
}

// Both checks run before any engine object is created, so a failure leaks nothing; a zero width or
// height is accepted.
Result<WebViewId> GtkBackend::add_web_view(WindowId window_id, WebViewAttributes a, LogicalRect bounds) {
  auto w = find_window(window_id);
  if (!w) return not_found("window");
  if (bounds.width < 0 || bounds.height < 0) return make_error("invalid bounds");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Ids come from next_id_, which create_window also draws from, so window and web view ids never
  // coincide.
  const WebViewId new_id = next_id_++;
  // The bridge is installed on the manager under the new id before any script is added and before
  // the view exists.
  install_page_bridge(content, new_id);
  // The platform services' scripts run before the application's own.
  std::vector<InitScript> scripts = a.platform_scripts;
  scripts.insert(scripts.end(), a.init_scripts.begin(), a.init_scripts.end());
  for (const InitScript& s : scripts) {
    WebKitUserScript* script = webkit_user_script_new(
        s.source.c_str(), s.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference to the script, so the local one is released at
    // once.
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !a.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, a.devtools);
  // The engine's pop-up blocker drops a window.open without a gesture before
  // `create`, unseen: off, every request reaches the new-window hook, with
  // its gesture flag, and is judged (and logged) there.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (a.user_agent) webkit_settings_set_user_agent(settings, a.user_agent->c_str());
  // When software_gl_ is set, rendering is forced to software whatever the attributes ask.
  if (!a.hardware_acceleration || software_gl_) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, "is-ephemeral", a.incognito ? TRUE : FALSE,
                                            nullptr));
  // The view took its own references through the construct properties, so the local ones are
  // dropped here.
  g_object_unref(content);
  g_object_unref(settings);
  if (a.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // Without drag_drop the widget stops being a drop target.
  if (!a.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));

  auto v = std::make_shared<GtkWebView>();
  v->id = new_id;
  v->window = window_id;
  v->label = a.label;
  v->view = view;
  v->bounds = bounds;
  v->hooks = std::move(a.hooks);
  v->wants_focus = a.focus;
  v->zoom_hotkeys = a.zoom_hotkeys;
  // The record is reachable by id, from the backend and from the window, before signals are
  // connected and before any load begins.
  web_views_[v->id] = v;
  w->web_views.push_back(v->id);
  connect_web_view_signals(*v);

  gtk_overlay_add_overlay(w->overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (a.focus) {
    // A grab on an unrealized widget has no effect, so the focus waits for "realize";
    // drop_web_view disconnects that handler if the view goes first.
    if (gtk_widget_get_realized(GTK_WIDGET(view))) {
      gtk_widget_grab_focus(GTK_WIDGET(view));
    } else {
      g_signal_connect(view, "realize", G_CALLBACK(focus_when_realized), nullptr);
    }
  }
  // With no URL, app_load_pending stays false and eval runs scripts straight away.
  if (!a.url.empty()) {
    v->app_load_pending = true;
    v->app_load_uri = engine_uri(a.url);
    webkit_web_view_load_uri(view, a.url.c_str());
  }
  return v->id;
}

// Forgets the web view before its widget goes, so that no hook runs for it afterwards.
void GtkBackend::drop_web_view(WebViewId id) {
  auto v = find_web_view(id);
  if (!v) return;
  v->alive = false;
  web_views_.erase(id);
  if (auto w = find_window(v->window)) {
    w->web_views.erase(std::remove(w->web_views.begin(), w->web_views.end(), id), w->web_views.end());
  }
  // Only the deferred-focus handler is removed, matched by its function; any other handlers stay
  // connected.
  g_signal_handlers_disconnect_matched(v->view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(focus_when_realized), nullptr);
}

// Declares `name` in the calling method's scope and returns not_found from that method when the id
// is unknown.
#define TK_WEB_VIEW_OR_FAIL(name, id) \
  auto name = find_web_view(id);      \
  if (!name) return not_found("web view")

Status GtkBackend::set_web_view_bounds(WebViewId id, LogicalRect bounds) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  if (bounds.width < 0 || bounds.height < 0) return make_error("invalid bounds");
  v->bounds = bounds;
  if (auto w = find_window(v->window)) gtk_widget_queue_resize(GTK_WIDGET(w->overlay));
  return ok_status();
}

Result<LogicalRect> GtkBackend::web_view_bounds(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  return v->bounds;
}

Status GtkBackend::focus_web_view(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  v->wants_focus = true;
  gtk_widget_grab_focus(GTK_WIDGET(v->view));
  return ok_status();
}

Status GtkBackend::eval(WebViewId id, const std::string& script) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  // Evaluated now, a script would run in the document being replaced.
  if (v->app_load_pending) {
    // Scripts are kept in call order; nothing here runs them.
    v->held_scripts.push_back(script);
    return ok_status();
  }
  webkit_web_view_evaluate_javascript(v->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return ok_status();
}

Status GtkBackend::navigate(WebViewId id, const std::string& url) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  std::string scheme = scheme_of(url);
  // A relative URL such as "example.com" is rejected, and the view's state is left as it was.
  if (scheme.empty()) return make_error("not an absolute URL: " + url);
  v->app_load_pending = true;
  v->app_load_uri = engine_uri(url);
  // A direct navigation is no history step, so any step recorded by go_back or go_forward is
  // cleared.
  v->app_step = {};
  webkit_web_view_load_uri(v->view, url.c_str());
  return ok_status();
}

Result<std::string> GtkBackend::web_view_url(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  const char* uri = webkit_web_view_get_uri(v->view);
  return std::string(uri != nullptr ? uri : "");
}

Status GtkBackend::go_back(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  // With no history to go to, nothing is recorded and the call still succeeds.
  if (webkit_web_view_can_go_back(v->view)) {
    begin_app_step(*v, webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(v->view)));
    webkit_web_view_go_back(v->view);
  }
  return ok_status();
}

Status GtkBackend::go_forward(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  if (webkit_web_view_can_go_forward(v->view)) {
    begin_app_step(*v, webkit_back_forward_list_get_forward_item(webkit_web_view_get_back_forward_list(v->view)));
    webkit_web_view_go_forward(v->view);
  }
  return ok_status();
}

Status GtkBackend::reload(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  // The current URI becomes app_load_uri; if the view has none yet, the previous value is kept.
  // app_load_pending is left as it was.
  if (const char* uri = webkit_web_view_get_uri(v->view)) v->app_load_uri = uri;
  webkit_web_view_reload(v->view);
  return ok_status();
}

Result<bool> GtkBackend::can_go_back(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  return webkit_web_view_can_go_back(v->view) != 0;
}

Result<bool> GtkBackend::can_go_forward(WebViewId id) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  return webkit_web_view_can_go_forward(v->view) != 0;
}

Status GtkBackend::set_swipe_navigation(WebViewId id, bool enabled) {
  TK_WEB_VIEW_OR_FAIL(v, id);
  // Changes this view's own settings object, so other views are not affected.
  webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(v->view), enabled);
  return ok_status();
}

#undef TK_WEB_VIEW_OR_FAIL

}  // namespace tk::gtk
