/*
 * Serves entries of an asset table as responses to custom-scheme requests. serve_asset reduces the
 * URI to a path, looks it up exactly, picks a Content-Type from the extension and, when a policy
 * is given, either passes it on or, with modify_policy, extends it with the page's script hashes
 * and a fresh style nonce that is also written into the body. The helpers hold no state.
 */
#include "toolkit/asset_server.hpp"

#include <array>
#include <vector>

#include <sodium.h>

namespace tk {
namespace {

// Strips only spaces and tabs at both ends, the separators around a policy directive.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A fresh style nonce: 16 bytes from the system's CSPRNG, standard base64.
std::optional<std::string> make_nonce() {
  // sodium_init may be called repeatedly; only a negative result is failure, which the caller
  // answers with 500.
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // The encoded length counts a terminating NUL: 16 bytes give 24 characters plus 1, so the string
  // is sized 25 and cut back to 24 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes just past the inserted text, so a replacement containing the searched text
  // is not rescanned and cannot loop.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

SchemeResponse plain(int status, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest = rest.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string content_type_for_path(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // Suffix match, case-sensitive, in table order: "INDEX.HTML" falls through to
  // application/octet-stream.
  for (const auto& [ext, type] : types) {
    if (ends_with(path, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources) {
  std::vector<std::string> directives;
  bool found = false;
  std::size_t start = 0;
  // The <= bound still runs once on an empty policy; empty pieces, as after a trailing ';', are
  // dropped. Example: "default-src 'self'; script-src 'self'" with script-src and {"'sha256-A'"}
  // becomes "default-src 'self'; script-src 'self' 'sha256-A'".
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    std::string_view part = trim(policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!part.empty()) {
      std::string d(part);
      std::string_view name = part.substr(0, part.find_first_of(" \t"));
      if (name == directive) {
        found = true;
        for (const auto& s : sources) d += " " + s;
      }
      directives.push_back(std::move(d));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A missing directive is appended at the end, only when there is something to add.
  if (!found && !sources.empty()) {
    std::string d(directive);
    for (const auto& s : sources) d += " " + s;
    directives.push_back(std::move(d));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

SchemeResponse serve_asset(const AssetTable& assets, const std::optional<std::string>& csp,
                           const SchemeRequest& request, bool modify_policy) {
  if (request.method != "GET" && request.method != "HEAD") {
    auto r = plain(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // Exact lookup: no percent-decoding, no dot segments, no case folding, so
  // nothing outside the table's own keys can ever be reached.
  const std::string path = request_path(request.uri);
  std::optional<std::string> body = assets.get(path);
  if (!body) return plain(404, "not found");

  SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", content_type_for_path(path));
  if (csp) {
    std::string policy = *csp;
    // Without modify_policy the policy is sent as configured and the nonce placeholder stays in
    // the body.
    if (modify_policy) {
      auto nonce = make_nonce();
      if (!nonce) return plain(500, "no random source");
      policy = add_policy_sources(policy, "script-src", assets.policy_hashes(path));
      policy = add_policy_sources(policy, "style-src", {"'nonce-" + *nonce + "'"});
      replace_all(*body, STYLE_NONCE_PLACEHOLDER, *nonce);
    }
    r.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  // Every response carries its own nonce: never serve one from a cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // HEAD gets the same status and headers with an empty body.
  if (request.method == "GET") r.body = std::move(*body);
  return r;
}

}  // namespace tk
