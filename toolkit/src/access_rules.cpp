/*
 * Turns capability definitions and permission manifests into an AccessRules table, then decides
 * whether a command may be called from a given page and window. resolve_capabilities loads the
 * manifests. For each capability, a Resolver expands its permission references (sets included)
 * into plugin-and-command keys and attaches one rule per local or remote origin, each carrying the
 * capability's window globs. allows() parses the page URL once, checks the refusals and then the
 * grants for the key, so a matching refusal always wins and a missing grant means no access.
 * Scopes are merged per manifest and checked with scope_admits.
 */
#include "toolkit/access_rules.hpp"

#include <algorithm>
#include <set>

#include "toolkit/url.hpp"

namespace tk {

// --- patterns ----------------------------------------------------------------

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  // The pattern is kept as written and only a NUL byte is refused; '*' (any run, empty included)
  // and '?' (any one character) are read only at match time, and neither can be escaped.
  if (pattern.find('\0') != std::string_view::npos) return make_error("glob pattern holds a NUL byte");
  GlobPattern g;
  g.pattern_ = std::string(pattern);
  return g;
}

// Iterative match with one backtrack point: linear in practice, never recursive.
bool GlobPattern::matches(std::string_view text) const {
  std::string_view p = pattern_;
  std::size_t pi = 0, ti = 0;
  // star holds the position of the last '*' and resume the text position it last started from. On
  // a mismatch the star absorbs one more character and matching restarts after it. Example: "a*c"
  // against "abxc": 'a' matches, '*' sets star=1 and resume=1, 'b' and 'x' fail against 'c' and
  // push resume to 2 then 3, then 'c' matches and pi reaches 3.
  std::size_t star = std::string_view::npos, resume = 0;
  while (ti < text.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && p[pi] == text[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return make_error("URL pattern without scheme: " + std::string(pattern));
  std::string_view protocol = pattern.substr(0, sep);
  std::string_view rest = pattern.substr(sep + 3);
  auto host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  rest = host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
  if (authority.find('@') != std::string_view::npos) return make_error("URL pattern with user info: " + std::string(pattern));
  std::string_view host = authority, port;
  auto colon = authority.rfind(':');
  // The port follows the last colon only when no ']' comes after it, so the colons of a bracketed
  // IPv6 host such as "[::1]" are not taken for a port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return make_error("URL pattern without host: " + std::string(pattern));
  auto hash_at = rest.find('#');
  std::string_view hash = hash_at == std::string_view::npos ? std::string_view{} : rest.substr(hash_at + 1);
  rest = rest.substr(0, hash_at);
  auto query_at = rest.find('?');
  std::string_view search = query_at == std::string_view::npos ? std::string_view{} : rest.substr(query_at + 1);
  std::string_view path = rest.substr(0, query_at);
  if (path.empty() || path == "/") path = "*";
  if (search.empty()) search = "*";
  if (hash.empty()) hash = "*";

  UrlPattern u;
  u.text_ = std::string(pattern);
  // Scheme and host are lower-cased to meet Url's normalised form; path, query and hash stay
  // case-sensitive.
  std::string lowered_protocol(protocol), lowered_host(host);
  for (std::string* s : {&lowered_protocol, &lowered_host}) {
    for (char& c : *s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (auto [slot, text] : {std::pair{&u.protocol_, std::string_view(lowered_protocol)},
                            std::pair{&u.hostname_, std::string_view(lowered_host)}, std::pair{&u.port_, port},
                            std::pair{&u.pathname_, path}, std::pair{&u.search_, search}, std::pair{&u.hash_, hash}}) {
    auto g = GlobPattern::compile(text);
    if (!g) return g.error();
    *slot = std::move(*g);
  }
  return u;
}

bool UrlPattern::matches(std::string_view text) const {
  auto url = Url::parse(text);
  return url && matches(*url);
}

bool UrlPattern::matches(const Url& url) const {
  // Every part must match. A URL without a host never matches, and an absent port, query or
  // fragment is compared as an empty string.
  const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  return protocol_.matches(url.scheme()) && url.host() && hostname_.matches(*url.host()) && port_.matches(port) &&
         pathname_.matches(url.path()) && search_.matches(url.query().value_or("")) &&
         hash_.matches(url.fragment().value_or(""));
}

// --- decisions ---------------------------------------------------------------

std::string command_key(std::string_view area, std::string_view command) {
  // Keys look like "plugin:fs|read" for area "fs" and command "read"; grants, refusals and lookups
  // all build keys here, so they agree.
  std::string key = "plugin:";
  key.append(area).append("|").append(command);
  return key;
}

namespace {

// Local: the page is on the asset origin's scheme or one the application
// registered. Remote: its full URL, parsed once (nothing when it does not parse).
struct PageOrigin {
  bool local = false;
  std::optional<Url> url;
};

// An origin that does not parse is neither local nor carries a URL, so no rule of either kind
// applies and allows() refuses it.
PageOrigin classify_origin(std::string_view text, const std::vector<std::string>& local_schemes) {
  auto url = Url::parse(text);
  if (!url) return {};
  if (std::find(local_schemes.begin(), local_schemes.end(), url->scheme()) != local_schemes.end()) return {true, {}};
  return {false, std::move(*url)};
}

// A rule applies when its origin kind equals the page's, a remote rule's pattern matches the page
// URL, and some window glob matches the label; a rule with no window globs never applies.
bool applies(const AccessRule& rule, const PageOrigin& origin, std::string_view window_label) {
  if (rule.origin.local != origin.local) return false;
  if (!rule.origin.local && (!rule.origin.remote || !origin.url || !rule.origin.remote->matches(*origin.url)))
    return false;
  // The calling web view's label would be tried first; no rule names one here.
  return std::any_of(rule.windows.begin(), rule.windows.end(),
                     [&](const GlobPattern& g) { return g.matches(window_label); });
}

bool any_applies(const std::map<std::string, std::vector<AccessRule>>& rules, const std::string& key,
                 const PageOrigin& origin, std::string_view window_label) {
  auto it = rules.find(key);
  if (it == rules.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const AccessRule& r) { return applies(r, origin, window_label); });
}

}  // namespace

bool AccessRules::allows(std::string_view plugin, std::string_view command, std::string_view origin_url,
                         std::string_view window_label) const {
  const std::string key = command_key(plugin, command);
  const PageOrigin origin = classify_origin(origin_url, local_schemes);
  // A matching refusal overrides any grant, even one from another capability.
  if (any_applies(refused, key, origin, window_label)) return false;
  return any_applies(granted, key, origin, window_label);
}

const PermissionScope* AccessRules::global_scope(std::string_view manifest) const {
  auto it = global_scopes.find(std::string(manifest));
  return it == global_scopes.end() ? nullptr : &it->second;
}

// An entry that lacks the key, or whose glob holds a NUL byte, is no hit. The value is admitted
// when some allow entry hits and no deny entry does, so an empty allow list admits nothing.
bool scope_admits(const PermissionScope& scope, const std::string& key, std::string_view value) {
  auto hit = [&](const std::map<std::string, std::string>& entry) {
    auto it = entry.find(key);
    if (it == entry.end()) return false;
    auto g = GlobPattern::compile(it->second);
    return g && g->matches(value);
  };
  return std::any_of(scope.allow.begin(), scope.allow.end(), hit) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), hit);
}

// --- resolution --------------------------------------------------------------

namespace {

struct Resolver {
  AccessRules& out;

  Result<const PermissionManifest*> manifest(const std::string& name) {
    auto it = out.manifests.find(name);
    if (it == out.manifests.end()) return make_error("unknown permission manifest: " + name);
    return &it->second;
  }

  // Every permission a reference stands for, sets expanded.
  Status expand(const std::string& reference, std::vector<std::pair<std::string, const Permission*>>& found,
                std::set<std::string>& seen, int depth = 0) {
    // Nested sets deeper than 8 levels are an error, which also bounds the recursion.
    if (depth > 8) return make_error("permission sets nested too deeply: " + reference);
    // seen is shared across the whole capability, so a reference met again (a cycle between sets,
    // or a permission named twice) is skipped without error.
    if (!seen.insert(reference).second) return {};
    // The manifest name is the part before the first colon: "fs:allow-read" gives manifest "fs"
    // and id "allow-read".
    auto colon = reference.find(':');
    if (colon == std::string::npos) return make_error("permission reference without a manifest: " + reference);
    const std::string name = reference.substr(0, colon);
    const std::string id = reference.substr(colon + 1);
    auto m = manifest(name);
    if (!m) return m.error();
    if (id == (*m)->default_set.identifier) {
      for (const auto& entry : (*m)->default_set.permissions) {
        // A set entry without a colon belongs to the set's own manifest: "read" in manifest "fs"
        // becomes "fs:read".
        const std::string ref = entry.find(':') == std::string::npos ? name + ":" + entry : entry;
        if (auto s = expand(ref, found, seen, depth + 1); !s) return s;
      }
      return {};
    }
    auto p = (*m)->permissions.find(id);
    if (p == (*m)->permissions.end()) return make_error("unknown permission: " + reference);
    found.emplace_back(name, &p->second);
    return {};
  }

  // Builds one rule for local pages when the capability allows them and one per remote URL
  // pattern, all sharing its window and web-view globs. A capability with neither gets no rules
  // and so grants nothing.
  Result<std::vector<AccessRule>> rules_of(const Capability& cap) {
    std::vector<GlobPattern> windows, web_views;
    for (const auto& w : cap.windows) {
      auto g = GlobPattern::compile(w);
      if (!g) return g.error();
      windows.push_back(std::move(*g));
    }
    for (const auto& w : cap.web_views) {
      auto g = GlobPattern::compile(w);
      if (!g) return g.error();
      web_views.push_back(std::move(*g));
    }
    std::vector<AccessRule> rules;
    if (cap.local) rules.push_back(AccessRule{std::nullopt, windows, web_views, RuleOrigin{true, std::nullopt}});
    for (const auto& url : cap.remote_urls) {
      auto pattern = UrlPattern::compile(url);
      if (!pattern) return pattern.error();
      rules.push_back(AccessRule{std::nullopt, windows, web_views, RuleOrigin{false, std::move(*pattern)}});
    }
    return rules;
  }

  Status add(const Capability& cap) {
    std::vector<std::pair<std::string, const Permission*>> found;
    std::set<std::string> seen;
    for (const auto& reference : cap.permissions) {
      if (auto s = expand(reference, found, seen); !s) return s;
    }
    std::set<std::string> granted_here, refused_here;
    for (const auto& [name, permission] : found) {
      for (const auto& command : permission->commands_allow) {
        std::string key = command_key(name, command);
        // A key gets this capability's rules only once, however many of its permissions list the
        // command.
        if (!granted_here.insert(key).second) continue;
        auto rules = rules_of(cap);  // compiled once for each key, as the rules are stored
        if (!rules) return rules.error();
        auto& list = out.granted[key];
        list.insert(list.end(), rules->begin(), rules->end());
      }
      for (const auto& command : permission->commands_deny) {
        std::string key = command_key(name, command);
        if (!refused_here.insert(key).second) continue;
        auto rules = rules_of(cap);
        if (!rules) return rules.error();
        auto& list = out.refused[key];
        list.insert(list.end(), rules->begin(), rules->end());
      }
      // A permission's scope applies to its whole service.
      if (permission->scope) {
        // Scopes merge into one per manifest name across all capabilities, whichever windows or
        // origins each capability names.
        auto& scope = out.global_scopes[name];
        scope.allow.insert(scope.allow.end(), permission->scope->allow.begin(), permission->scope->allow.end());
        scope.deny.insert(scope.deny.end(), permission->scope->deny.begin(), permission->scope->deny.end());
      }
    }
    return {};
  }
};

}  // namespace

Result<AccessRules> resolve_capabilities(const std::vector<Capability>& capabilities,
                                         std::vector<std::pair<std::string, PermissionManifest>> manifests,
                                         std::vector<std::string> local_schemes) {
  AccessRules out;
  for (auto& [name, manifest] : manifests) {
    if (!out.manifests.emplace(name, std::move(manifest)).second) return make_error("manifest listed twice: " + name);
  }
  out.local_schemes = std::move(local_schemes);
  Resolver resolver{out};
  for (const auto& cap : capabilities) {
    // The first failing capability ends resolution, and its identifier is prefixed to the error.
    if (auto s = resolver.add(cap); !s) return make_error("capability " + cap.identifier + ": " + s.error().message);
  }
  out.app_manifest = false;
  return out;
}

}  // namespace tk
