// The permission manifests the toolkit publishes: one per core area and one
// per service. Every command has an "allow-" and a "deny-" permission.

#include <string>
#include <vector>

#include "toolkit/access_rules.hpp"

namespace tk {

namespace {

using Names = std::vector<std::string>;

// For example, "allow-" and "open_url" give "allow-open-url".
std::string permission_name(const std::string& prefix, std::string command) {
  for (char& c : command) {
    if (c == '_') c = '-';
  }
  return prefix + command;
}

// A manifest whose default set allows `defaults` (commands, or "m:set" references).
PermissionManifest manifest(const Names& commands, const Names& defaults) {
  // Each command gets an allow permission and a deny permission; emplace keeps the first entry if
  // a name repeats.
  PermissionManifest m;
  m.default_set.identifier = "default";
  for (const auto& command : commands) {
    Permission allow{permission_name("allow-", command), {command}, {}, std::nullopt};
    Permission deny{permission_name("deny-", command), {}, {command}, std::nullopt};
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  for (const auto& d : defaults) {
    // A default containing ':' is kept as a reference to another manifest's set, such as
    // "app:default"; any other default is read as a command, so "bundle_type" becomes
    // "allow-bundle-type".
    m.default_set.permissions.push_back(d.find(':') != std::string::npos ? d : permission_name("allow-", d));
  }
  return m;
}

// Takes the first list by value and appends the second, leaving the caller's lists unchanged.
Names joined(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Builds the manifests fresh on each call and returns (name, manifest) pairs in the order they are
// added below.
std::vector<std::pair<std::string, PermissionManifest>> platform_permission_manifests() {
  const Names app_defaults = {"bundle_type",        "identifier", "name", "register_listener", "remove_listener",
                              "supports_multiple_windows", "toolkit_version", "version"};
  const Names app_others = {"app_hide",         "app_show",       "default_window_icon", "fetch_data_store_identifiers",
                            "remove_data_store", "set_app_theme", "set_dock_visibility"};
  const Names event = {"emit", "emit_to", "listen", "unlisten"};
  const Names image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const Names menu = {"append",          "create_default",
                      "get",             "insert",
                      "is_checked",      "is_enabled",
                      "items",           "new",
                      "popup",           "prepend",
                      "remove",          "remove_at",
                      "set_accelerator", "set_as_app_menu",
                      "set_as_help_menu_for_nsapp", "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp", "set_checked",
                      "set_enabled",     "set_icon",
                      "set_text",        "text"};
  const Names path = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
  const Names resources = {"close"};
  const Names tray = {"get_by_id",    "new",         "remove_by_id",       "set_icon",
                      "set_icon_as_template", "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                      "set_temp_dir_path", "set_title", "set_tooltip",     "set_visible"};
  const Names webview_defaults = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  const Names webview_others = {"clear_all_browsing_data", "create_webview",        "create_webview_window",
                                "print",                   "reparent",              "set_webview_auto_resize",
                                "set_webview_background_color", "set_webview_focus", "set_webview_position",
                                "set_webview_size",        "set_webview_zoom",      "webview_close",
                                "webview_hide",            "webview_show"};
  // Queries, plus toggling maximization; none of the setters.
  const Names window_defaults = {"activity_name",    "available_monitors", "current_monitor",  "cursor_position",
                                 "get_all_windows",  "inner_position",     "inner_size",       "internal_toggle_maximize",
                                 "is_always_on_top", "is_closable",        "is_decorated",     "is_enabled",
                                 "is_focused",       "is_fullscreen",      "is_maximizable",   "is_maximized",
                                 "is_minimizable",   "is_minimized",       "is_resizable",     "is_visible",
                                 "monitor_from_point", "outer_position",   "outer_size",       "primary_monitor",
                                 "scale_factor",     "scene_identifier",   "theme",            "title"};
  const Names window_others = {
      "center",          "close",           "create",           "destroy",           "hide",
      "maximize",        "minimize",        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
      "set_background_color", "set_badge_count", "set_badge_label", "set_closable",   "set_content_protected",
      "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
      "set_effects",     "set_enabled",     "set_focus",        "set_focusable",     "set_fullscreen",
      "set_icon",        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position",    "set_progress_bar",  "set_resizable",
      "set_shadow",      "set_simple_fullscreen", "set_size",   "set_size_constraints", "set_skip_taskbar",
      "set_theme",       "set_title",       "set_title_bar_style", "set_visible_on_all_workspaces", "show",
      "start_dragging",  "start_resize_dragging", "toggle_maximize", "unmaximize",   "unminimize"};

  std::vector<std::pair<std::string, PermissionManifest>> out;
  // Core defines no commands of its own: its default set only refers to the default set of each
  // core area.
  out.emplace_back("core", manifest({}, {"app:default", "event:default", "image:default", "menu:default", "path:default",
                                         "resources:default", "tray:default", "webview:default", "window:default"}));
  // Every app command gets allow and deny permissions, but the default set allows only the
  // app_defaults queries; webview and window follow the same split.
  out.emplace_back("app", manifest(joined(app_defaults, app_others), app_defaults));
  // Here the default set allows every command of the area.
  out.emplace_back("event", manifest(event, event));
  out.emplace_back("image", manifest(image, image));
  out.emplace_back("menu", manifest(menu, menu));
  out.emplace_back("path", manifest(path, path));
  out.emplace_back("resources", manifest(resources, resources));
  out.emplace_back("tray", manifest(tray, tray));
  out.emplace_back("webview", manifest(joined(webview_defaults, webview_others), webview_defaults));
  out.emplace_back("window", manifest(joined(window_defaults, window_others), window_defaults));
  // Of the four deep-link commands, only get_current is allowed by default.
  out.emplace_back("deep-link", manifest({"get_current", "is_registered", "register", "unregister"}, {"get_current"}));
  out.emplace_back("log", manifest({"log"}, {"log"}));
  // open_path still gets allow and deny permissions but is not allowed by default.
  PermissionManifest opener = manifest({"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"});
  // This permission names no commands and carries only a scope: four "url" patterns covering mail,
  // telephone, http and https addresses. SystemOpener::invoke_command checks the "url" argument of
  // open_url against the opener's scope under that same key.
  Permission default_urls{"allow-default-urls", {}, {}, PermissionScope{}};
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) default_urls.scope->allow.push_back({{"url", url}});
  opener.permissions.emplace(default_urls.identifier, default_urls);
  // The identifier is added to the default set directly, so it is not rewritten with "allow-" as
  // command defaults are.
  opener.default_set.permissions.push_back(default_urls.identifier);
  out.emplace_back("opener", std::move(opener));
  // Of the shell commands, only "open" is allowed by default.
  out.emplace_back("shell", manifest({"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}));
  const Names updater = {"check", "download", "install", "download_and_install"};
  // All four updater commands are allowed by default.
  out.emplace_back("updater", manifest(updater, updater));
  const Names window_state = {"filename", "restore_state", "save_window_state"};
  out.emplace_back("window-state", manifest(window_state, window_state));
  return out;
}

}  // namespace tk
