/*
 * Checks the access rules that build_access_rules() produces, built once and shared by every test.
 * The granted table is compared key by key with a hand-written list, and every rule under it with
 * one fixed shape: local, then the hosted app, then the maker's subdomains, always for window
 * "main". The manifest and opener-scope counts are pinned. A table of calls then goes through
 * allows() to show which origin, window and command combinations pass. Further tests cover the
 * opener URL scope, the capability JSON file against default_capability(), failing resolution, and
 * whole-text matching of glob and URL patterns.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/capability.hpp"
#include "test_files.hpp"
#include "toolkit/access_rules.hpp"

namespace lumivane::config {
namespace {

// A function-local static, so the rules are built on first use and the same object serves every
// test after that.
const tk::AccessRules& rules() {
  static const tk::AccessRules r = build_access_rules();
  return r;
}

// Builds the granted-key form "plugin:<area>|<command>" for each command, keeping the order given.
std::vector<std::string> keys(const std::string& area, const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back("plugin:" + area + "|" + c);
  return out;
}

// Areas and their commands are listed in the order the granted table iterates its keys, so the
// test fails on any missing, extra or reordered key.
TEST(AccessRules, exactly_the_ninety_five_granted_keys_in_key_order) {
  std::vector<std::string> expected;
  auto add = [&](const std::string& area, const std::vector<std::string>& commands) {
    auto k = keys(area, commands);
    expected.insert(expected.end(), k.begin(), k.end());
  };
  add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
              "toolkit_version", "version"});
  add("event", {"emit", "emit_to", "listen", "unlisten"});
  add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"});
  add("opener", {"open_url", "reveal_item_in_dir"});
  add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  add("resources", {"close"});
  add("shell", {"open"});
  add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"});
  add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add("window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                 "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                 "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                 "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                 "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                 "title"});
  // Guards the hand-written list itself: 8 + 4 + 5 + 22 + 2 + 8 + 1 + 1 + 12 + 4 + 28 = 95.
  ASSERT_EQ(expected.size(), 95u);
  std::vector<std::string> granted;
  for (const auto& [key, list] : rules().granted) granted.push_back(key);
  EXPECT_EQ(granted, expected);
}

// Rule order matters: index 0 must be the local origin, index 1 the exact hosted app, and index 2
// the wildcard subdomain pattern. None of them narrows to web views or points at a scope. The
// refused and command-scope tables must stay empty, and no application manifest is present.
TEST(AccessRules, every_key_carries_local_then_hosted_app_then_maker_subdomains_for_window_main) {
  for (const auto& [key, list] : rules().granted) {
    ASSERT_EQ(list.size(), 3u) << key;
    EXPECT_TRUE(list[0].origin.local) << key;
    ASSERT_TRUE(list[1].origin.remote.has_value()) << key;
    ASSERT_TRUE(list[2].origin.remote.has_value()) << key;
    EXPECT_EQ(list[1].origin.remote->text(), "https://app.lumivane.example/*");
    EXPECT_EQ(list[2].origin.remote->text(), "https://*.lumivane.example/*");
    for (const auto& rule : list) {
      ASSERT_EQ(rule.windows.size(), 1u);
      EXPECT_EQ(rule.windows[0].text(), "main");
      EXPECT_TRUE(rule.web_views.empty());
      EXPECT_FALSE(rule.scope_ref.has_value());
    }
  }
  EXPECT_TRUE(rules().refused.empty());
  EXPECT_TRUE(rules().command_scopes.empty());
  EXPECT_FALSE(rules().app_manifest);
}

// The total is taken over all 16 manifests. The window manifest alone holds 156 of the 367,
// written as 78 * 2.
TEST(AccessRules, sixteen_manifests_with_three_hundred_sixty_seven_permissions_and_the_opener_scope) {
  EXPECT_EQ(rules().manifests.size(), 16u);
  std::size_t permissions = 0;
  for (const auto& [name, m] : rules().manifests) {
    permissions += m.permissions.size();
    EXPECT_EQ(m.default_set.identifier, "default") << name;
    EXPECT_TRUE(m.default_set.description.empty()) << name;
  }
  EXPECT_EQ(permissions, 367u);
  EXPECT_EQ(rules().manifests.at("window").permissions.size(), 78u * 2);
  EXPECT_EQ(rules().manifests.at("opener").default_set.permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  // The opener is the only global scope. Each allow entry has exactly one field, "url", which is
  // why at("url") is read without a check.
  ASSERT_EQ(rules().global_scopes.size(), 1u);
  const tk::PermissionScope* scope = rules().global_scope("opener");
  ASSERT_NE(scope, nullptr);
  std::vector<std::string> allowed;
  for (const auto& entry : scope->allow) {
    ASSERT_EQ(entry.size(), 1u);
    allowed.push_back(entry.at("url"));
  }
  EXPECT_EQ(allowed, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(scope->deny.empty());
}

// One access query (plugin, command, origin text, window label) and whether allows() must grant
// it. PrintTo makes googletest name a failing case by name.
struct Decision {
  const char* name;
  std::string plugin;
  std::string command;
  std::string origin;
  std::string window;
  bool allowed;
  friend void PrintTo(const Decision& c, std::ostream* os) { *os << c.name; }
};

class AccessDecision : public ::testing::TestWithParam<Decision> {};

TEST_P(AccessDecision, call_is_granted_or_refused) {
  const auto& d = GetParam();
  EXPECT_EQ(rules().allows(d.plugin, d.command, d.origin, d.window), d.allowed);
}

// Granted cases cover the hosted app with any path, query, fragment or lone percent sign,
// subdomains at any depth, and the two local schemes. Refused cases cover plain http, the bare
// domain, look-alike and suffixed hosts, port 8443, user info that points elsewhere, and loopback,
// blank, data, opaque and empty origins. They also cover other windows: "main2" shows the window
// glob must match the whole label. Setters and commands outside the granted keys are refused too,
// as is a plugin name that already contains the separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessDecision,
    ::testing::Values(
        Decision{"hosted_app_opens_urls", "opener", "open_url", "https://app.lumivane.example/projects/3", "main", true},
        Decision{"hosted_app_with_query_and_fragment", "opener", "open_url",
                 "https://app.lumivane.example/a/b?c=d#e", "main", true},
        Decision{"hosted_app_lone_percent_in_query", "opener", "open_url",
                 "https://app.lumivane.example/search?q=100%", "main", true},
        Decision{"maker_subdomain_lone_percent_in_path", "window", "title", "https://docs.lumivane.example/50%/", "main",
                 true},
        Decision{"maker_subdomain", "shell", "open", "https://docs.lumivane.example/", "main", true},
        Decision{"maker_deep_subdomain", "window", "title", "https://a.b.lumivane.example/x", "main", true},
        Decision{"start_page_local", "opener", "open_url", "webshell://localhost/index.html", "main", true},
        Decision{"title_bar_local", "window", "is_maximized", "lumivane-chrome://localhost/", "main", true},
        Decision{"allowed_outside_site", "opener", "open_url", "https://payments.example/checkout", "main", false},
        Decision{"hosted_app_over_http", "opener", "open_url", "http://app.lumivane.example/", "main", false},
        Decision{"bare_maker_domain", "opener", "open_url", "https://lumivane.example/", "main", false},
        Decision{"look_alike_domain", "opener", "open_url", "https://evillumivane.example/", "main", false},
        Decision{"maker_domain_as_first_labels", "opener", "open_url", "https://app.lumivane.example.evil.example/",
                 "main", false},
        Decision{"odd_port", "opener", "open_url", "https://app.lumivane.example:8443/", "main", false},
        Decision{"user_info_to_another_host", "opener", "open_url", "https://app.lumivane.example@evil.example/",
                 "main", false},
        Decision{"loopback_page", "opener", "open_url", "http://localhost/", "main", false},
        Decision{"blank_page", "opener", "open_url", "about:blank", "main", false},
        Decision{"data_page", "opener", "open_url", "data:text/html,x", "main", false},
        Decision{"opaque_origin", "opener", "open_url", "null", "main", false},
        Decision{"empty_origin", "opener", "open_url", "", "main", false},
        Decision{"update_details_window", "window", "title", "lumivane-chrome://localhost/mise-a-jour", "mise-a-jour",
                 false},
        Decision{"update_details_window_remote", "opener", "open_url", "https://app.lumivane.example/", "mise-a-jour",
                 false},
        Decision{"window_label_glob_is_whole", "opener", "open_url", "https://app.lumivane.example/", "main2", false},
        Decision{"window_setter", "window", "set_title", "https://app.lumivane.example/", "main", false},
        Decision{"window_setter_local", "window", "set_size", "lumivane-chrome://localhost/", "main", false},
        Decision{"web_view_setter", "webview", "set_webview_size", "webshell://localhost/index.html", "main", false},
        Decision{"app_not_in_default_set", "app", "app_hide", "webshell://localhost/index.html", "main", false},
        Decision{"opener_open_path", "opener", "open_path", "webshell://localhost/index.html", "main", false},
        Decision{"shell_execute", "shell", "execute", "https://app.lumivane.example/", "main", false},
        Decision{"shell_spawn", "shell", "spawn", "webshell://localhost/index.html", "main", false},
        Decision{"deep_link", "deep-link", "get_current", "webshell://localhost/index.html", "main", false},
        Decision{"deep_link_register", "deep-link", "register", "https://app.lumivane.example/", "main", false},
        Decision{"updater_check", "updater", "check", "lumivane-chrome://localhost/", "main", false},
        Decision{"updater_install", "updater", "install", "https://app.lumivane.example/", "main", false},
        Decision{"log", "log", "log", "https://app.lumivane.example/", "main", false},
        Decision{"window_state", "window-state", "save_window_state", "https://app.lumivane.example/", "main", false},
        Decision{"window_state_restore", "window-state", "restore_state", "lumivane-chrome://localhost/", "main", false},
        Decision{"unknown_plugin", "nothing", "open_url", "https://app.lumivane.example/", "main", false},
        Decision{"separator_in_names", "opener|open_url", "", "https://app.lumivane.example/", "main", false}),
    [](const auto& info) { return std::string(info.param.name); });

// rfind with position 0 is a prefix test: every granted key must start with "plugin:". No manifest
// carries the application's own name either.
TEST(AccessRules, application_commands_are_outside_the_rules) {
  // No key names anything but a platform command, and no application manifest exists.
  for (const auto& [key, list] : rules().granted) EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
  EXPECT_FALSE(rules().app_manifest);
  EXPECT_EQ(rules().manifests.count("lumivane-desktop"), 0u);
}

// Admission is literal. Uppercase "HTTPS" and a leading space both fail, as do schemes outside the
// four allowed patterns.
TEST(OpenerScope, mail_telephone_and_web_urls_are_admitted_sms_and_file_are_not) {
  const tk::PermissionScope& scope = *rules().global_scope("opener");
  for (const char* url : {"mailto:a@b.example", "tel:+33123", "http://news.example/", "https://news.example/a?b#c"})
    EXPECT_TRUE(tk::scope_admits(scope, "url", url)) << url;
  for (const char* url : {"sms:+33123", "file:///etc/passwd", "javascript:alert(1)", "ftp://x.example/", "", "HTTPS://x",
                          " https://x.example/", "lumivane://auth?code=1"})
    EXPECT_FALSE(tk::scope_admits(scope, "url", url)) << url;
  // A copy with one deny entry added shows that a deny match refuses a URL the allow list would
  // take, while other URLs under the same allow pattern still pass.
  tk::PermissionScope denied = scope;
  denied.deny.push_back({{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(tk::scope_admits(denied, "url", "https://blocked.example/x"));
  EXPECT_TRUE(tk::scope_admits(denied, "url", "https://other.example/x"));
}

// Reads capabilities/default.json from the source tree and compares it field by field with
// default_capability(). The file must not name any web views.
TEST(Capability, the_document_and_the_built_in_content_agree) {
  const auto text = lumivane::testing::read_file(std::string(LUMIVANE_SOURCE_DIR) + "/capabilities/default.json");
  const auto doc = nlohmann::json::parse(text);
  const tk::Capability cap = default_capability();
  EXPECT_EQ(doc.at("identifier"), cap.identifier);
  EXPECT_EQ(doc.at("windows").get<std::vector<std::string>>(), cap.windows);
  EXPECT_FALSE(doc.contains("webviews"));
  EXPECT_EQ(doc.at("local").get<bool>(), cap.local);
  EXPECT_EQ(doc.at("remote").at("urls").get<std::vector<std::string>>(), cap.remote_urls);
  EXPECT_EQ(doc.at("permissions").get<std::vector<std::string>>(), cap.permissions);
}

// Three separate ways to fail. The first is a manifest that does not exist ("nothing"). The second
// is an unknown permission in a known manifest. The third is a remote URL with no scheme. Each is
// resolved on its own against the platform manifests.
TEST(Resolution, an_unknown_reference_or_a_broken_pattern_fails) {
  tk::Capability cap = default_capability();
  cap.permissions = {"nothing:default"};
  EXPECT_FALSE(tk::resolve_capabilities({cap}, tk::platform_permission_manifests(), {}).ok());
  cap.permissions = {"window:allow-no-such-thing"};
  EXPECT_FALSE(tk::resolve_capabilities({cap}, tk::platform_permission_manifests(), {}).ok());
  cap = default_capability();
  cap.remote_urls = {"no scheme here"};
  EXPECT_FALSE(tk::resolve_capabilities({cap}, tk::platform_permission_manifests(), {}).ok());
}

TEST(Patterns, globs_and_url_patterns_match_whole_texts) {
  // '*' takes any run of characters and '?' exactly one. "main" fails because nothing follows the
  // n for '?', and "xmainx" fails because the match must start at the first character.
  auto g = tk::GlobPattern::compile("ma*n?");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->matches("mainx"));
  EXPECT_TRUE(g->matches("maXXnY"));
  EXPECT_FALSE(g->matches("main"));
  EXPECT_FALSE(g->matches("xmainx"));
  // Sixty-four stars before a "b" against 100000 'a' characters must still come back false.
  auto star = tk::GlobPattern::compile(std::string(64, '*') + "b");
  EXPECT_FALSE(star->matches(std::string(100000, 'a')));
  // The '*' host label needs at least one label before the domain, so the bare domain fails. A
  // trailing dot and another scheme fail too. With only "/" as its path, the pattern takes any
  // path, query and fragment.
  auto u = tk::UrlPattern::compile("https://*.lumivane.example/");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->matches("https://x.lumivane.example/any/path?q#f"));
  EXPECT_FALSE(u->matches("https://lumivane.example/"));
  EXPECT_FALSE(u->matches("https://x.lumivane.example./"));
  EXPECT_FALSE(u->matches("wss://x.lumivane.example/"));
  EXPECT_FALSE(u->matches("https://x.lumivane.example:444/"));
  // An explicit 443, the https default, matches where the unnamed port is implied. Port 444 does
  // not match.
  EXPECT_TRUE(u->matches("https://x.lumivane.example:443/"));
  EXPECT_FALSE(u->matches(std::string(1 << 16, '%')));
  // Here the path ends in a wildcard, but the query must match exactly: "x=2" fails where "x=1"
  // passes.
  auto path = tk::UrlPattern::compile("https://app.example/only/*?x=1");
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path->matches("https://app.example/only/a?x=1"));
  EXPECT_FALSE(path->matches("https://app.example/only/a?x=2"));
  EXPECT_FALSE(path->matches("https://app.example/other"));
  // Empty text, a missing scheme, a missing host and user info are each refused when the pattern
  // is compiled.
  for (const char* bad : {"", "://x", "https://", "https://user@host/", "host/path"})
    EXPECT_FALSE(tk::UrlPattern::compile(bad).ok()) << bad;
}

}  // namespace
}  // namespace lumivane::config
