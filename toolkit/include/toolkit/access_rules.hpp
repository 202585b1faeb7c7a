#pragma once

// Which page origins and windows may call which "plugin:" commands. A
// capability names windows, origins and permissions; resolved against the
// services' permission manifests it becomes AccessRules, built once at start
// and only read afterwards. The application's own commands are never checked.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/result.hpp"
#include "toolkit/url.hpp"

namespace tk {

// A glob over a whole text: '*' any run of bytes, '?' one byte.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

// A URL pattern in the WHATWG form "scheme://host/path", where '*' is a full
// wildcard inside a component. Missing or empty query and fragment, and a
// missing, empty or "/" path, match anything; user info is not looked at; the
// port must be the scheme's default unless the pattern names one.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view pattern);
  bool matches(std::string_view url) const;
  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  GlobPattern protocol_, hostname_, port_, pathname_, search_, hash_;
};

// Allow and deny entries, each a JSON-like object given as key -> glob text.
struct PermissionScope {
  std::vector<std::map<std::string, std::string>> allow;
  std::vector<std::map<std::string, std::string>> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<PermissionScope> scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or "<manifest>:<set>" references.
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

struct RuleOrigin {
  bool local = true;
  std::optional<UrlPattern> remote;  // set when not local
};

struct AccessRule {
  std::optional<std::string> scope_ref;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> web_views;
  RuleOrigin origin;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> web_views;
  bool local = true;
  std::vector<std::string> remote_urls;
  // "<manifest>:<permission or set>" references.
  std::vector<std::string> permissions;
};

struct AccessRules {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<AccessRule>> granted;  // "plugin:<area>|<command>" -> rules
  std::map<std::string, std::vector<AccessRule>> refused;
  std::map<std::string, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> global_scopes;  // by manifest name
  bool app_manifest = false;
  // Pages on these schemes are local: the asset origin and the
  // application's registered schemes.
  std::vector<std::string> local_schemes;

  // True when a page of `origin_url` in window `window_label` may call
  // "plugin:<plugin>|<command>".
  bool allows(std::string_view plugin, std::string_view command, std::string_view origin_url,
              std::string_view window_label) const;
  // The global scope of a service, if any.
  const PermissionScope* global_scope(std::string_view manifest) const;
};

// "plugin:<area>|<command>"
std::string command_key(std::string_view area, std::string_view command);

// The permission manifests that the toolkit publishes for its core areas and
// its services, in the order they are built.
std::vector<std::pair<std::string, PermissionManifest>> platform_permission_manifests();

// Resolves the capabilities against the manifests; fails for an unknown
// reference or a pattern that does not compile.
Result<AccessRules> resolve_capabilities(const std::vector<Capability>& capabilities,
                                         std::vector<std::pair<std::string, PermissionManifest>> manifests,
                                         std::vector<std::string> local_schemes);

// True when `value` matches an allow entry's `key` and no deny entry's.
bool scope_admits(const PermissionScope& scope, const std::string& key, std::string_view value);

}  // namespace tk
