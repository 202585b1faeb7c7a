/*
 * Tests the embedded asset server that answers for the local start page. It covers exact-path
 * lookup, GET and HEAD only, and the policy header. That header is the configured policy with the
 * page's script hash and a per-response style nonce added, and the same nonce replaces the page's
 * placeholder. Helpers find a header by name, build a bare request and cut the nonce out of a
 * policy. request_path and add_policy_sources are also checked on their own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/context.hpp"
#include "toolkit/asset_server.hpp"

namespace {

// Returns the first header whose name matches exactly; the comparison is case-sensitive.
std::optional<std::string> header(const tk::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

tk::SchemeRequest get(std::string uri) {
  tk::SchemeRequest r;
  r.uri = std::move(uri);
  return r;
}

// The nonce of the style directive: the text between 'nonce- and the closing quote.
std::string style_nonce(const std::string& policy) {
  auto at = policy.find("'nonce-");
  if (at == std::string::npos) return {};
  // The offset 7 is the length of 'nonce-, so the search for the closing quote starts just past
  // it.
  auto end = policy.find('\'', at + 7);
  // Example: for "style-src 'nonce-abc'", at is 10 and end is 20, so the length is 20 - 10 - 7 =
  // 3, giving abc.
  return policy.substr(at + 7, end - at - 7);
}

class StartPageServer : public ::testing::Test {
 protected:
  // Each test gets a fresh table and policy from the configuration, so nothing carries over
  // between tests.
  tk::EmbeddedAssetTable table = lumivane::config::make_embedded_asset_table();
  std::optional<std::string> policy = lumivane::config::content_security_policy();
};

TEST_F(StartPageServer, serves_the_page_under_the_policy_with_its_hash_and_a_style_nonce) {
  const auto r = tk::serve_asset(table, policy, get("webshell://localhost/index.html"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  const auto csp = header(r, "Content-Security-Policy");
  ASSERT_TRUE(csp.has_value());
  const std::string nonce = style_nonce(*csp);
  // 16 bytes take 24 base64 characters, so a shorter nonce would mean fewer random bytes.
  ASSERT_GE(nonce.size(), 24u);  // 16 random bytes or more, base64

  // The configured policy with exactly two additions.
  std::string expected = *policy;
  // Only the first hash goes into the expected text, so this comparison holds while the page has
  // exactly one hash.
  const std::string hash = table.policy_hashes("/index.html").at(0);
  // Each addition is inserted just before the semicolon that ends its directive; style-src is
  // searched for afresh after the script insertion has shifted the text.
  auto script_end = expected.find(';', expected.find("script-src "));
  expected.insert(script_end, " " + hash);
  auto style_end = expected.find(';', expected.find("style-src "));
  expected.insert(style_end, " 'nonce-" + nonce + "'");
  EXPECT_EQ(*csp, expected);

  // The page's placeholder is gone, replaced by the header's nonce.
  EXPECT_EQ(r.body.find("__STYLE_NONCE__"), std::string::npos);
  EXPECT_NE(r.body.find("nonce=\"" + nonce + "\""), std::string::npos);
  std::string original = table.get("/index.html").value();
  for (auto p = original.find("__STYLE_NONCE__"); p != std::string::npos; p = original.find("__STYLE_NONCE__", p))
    original.replace(p, 15, nonce);
  // The body must equal the table's page with only the placeholders swapped and nothing else
  // changed.
  EXPECT_EQ(r.body, original);
}

TEST_F(StartPageServer, gives_every_response_a_fresh_nonce) {
  const auto a = tk::serve_asset(table, policy, get("webshell://localhost/index.html"));
  const auto b = tk::serve_asset(table, policy, get("webshell://localhost/index.html"));
  const std::string na = style_nonce(header(a, "Content-Security-Policy").value());
  const std::string nb = style_nonce(header(b, "Content-Security-Policy").value());
  EXPECT_FALSE(na.empty());
  // Two back-to-back responses must carry different nonces, and no-store keeps a cached copy from
  // repeating one.
  EXPECT_NE(na, nb);
  EXPECT_EQ(header(a, "Cache-Control"), "no-store");
}

TEST_F(StartPageServer, ignores_query_and_fragment) {
  for (const char* uri : {"webshell://localhost/index.html?x=1", "webshell://localhost/index.html#top",
                          "webshell://localhost/index.html?a#b", "/index.html"}) {
    EXPECT_EQ(tk::serve_asset(table, policy, get(uri)).status, 200) << uri;
  }
}

TEST_F(StartPageServer, answers_404_for_any_path_not_written_exactly_as_in_the_table) {
  // Most entries would name the page after case folding, dot-segment removal, percent decoding or
  // trimming, and the server does none of these; "/" and "" name no page at all.
  for (const char* path : {"/INDEX.html", "/./index.html", "/%69ndex.html", "/index.html/", "index.html", "//index.html",
                           "/../index.html", "/index.html%00", "/index.html.", "/", "", "/Index.html"}) {
    const auto bare = tk::serve_asset(table, policy, get(path));
    EXPECT_EQ(bare.status, 404) << path;
    // A miss carries no policy header.
    EXPECT_FALSE(header(bare, "Content-Security-Policy").has_value()) << path;
    // Paths that begin with a slash are also tried behind the scheme and authority; the relative
    // path and the empty one are tried bare only.
    if (path[0] == '/') {
      EXPECT_EQ(tk::serve_asset(table, policy, get(std::string("webshell://localhost") + path)).status, 404) << path;
    }
  }
  // An authority that runs straight into the file name must not match either.
  EXPECT_EQ(tk::serve_asset(table, policy, get("webshell://localhostindex.html")).status, 404);
}

TEST_F(StartPageServer, sends_no_policy_when_none_is_configured) {
  const auto r = tk::serve_asset(table, std::nullopt, get("webshell://localhost/index.html"));
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(header(r, "Content-Security-Policy").has_value());
}

TEST_F(StartPageServer, sends_the_policy_unchanged_when_modification_is_off) {
  // The fourth argument, false, turns modification off, so the configured text goes out unchanged.
  const auto r = tk::serve_asset(table, policy, get("webshell://localhost/index.html"), false);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Security-Policy"), policy);
}

TEST_F(StartPageServer, refuses_methods_other_than_get_and_head) {
  auto request = get("webshell://localhost/index.html");
  request.method = "POST";
  EXPECT_EQ(tk::serve_asset(table, policy, request).status, 405);
  request.method = "HEAD";
  const auto head = tk::serve_asset(table, policy, request);
  EXPECT_EQ(head.status, 200);
  // HEAD gets the same status as GET but an empty body.
  EXPECT_TRUE(head.body.empty());
}

TEST(RequestPath, is_the_text_between_authority_and_query_undecoded) {
  // The path is cut just after the authority and before any ? or #, and is not decoded; a URI
  // without a scheme is taken whole up to its query or fragment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"webshell://localhost/index.html", "/index.html"},
      {"webshell://localhost/a/b.html?x=1#f", "/a/b.html"},
      {"webshell://localhost", ""},
      {"webshell://localhost?x", ""},
      {"webshell://localhost/%69ndex.html", "/%69ndex.html"},
      {"webshell://localhost/./index.html", "/./index.html"},
      {"/index.html#x", "/index.html"},
      {"index.html", "index.html"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(tk::request_path(uri), path) << uri;
}

TEST(AddPolicySources, appends_to_the_named_directive_or_adds_it_at_the_end) {
  EXPECT_EQ(tk::add_policy_sources("default-src 'self'; script-src 'self'", "script-src", {"'sha256-x'", "'sha256-y'"}),
            "default-src 'self'; script-src 'self' 'sha256-x' 'sha256-y'");
  EXPECT_EQ(tk::add_policy_sources("default-src 'self'", "style-src", {"'nonce-n'"}),
            "default-src 'self'; style-src 'nonce-n'");
  // A directive whose name only begins like the one asked for is left alone.
  EXPECT_EQ(tk::add_policy_sources("script-src-elem 'self'; script-src 'none'", "script-src", {"'h'"}),
            "script-src-elem 'self'; script-src 'none' 'h'");
  // With no sources to add, the policy comes back unchanged and no empty directive is appended.
  EXPECT_EQ(tk::add_policy_sources("object-src 'none'", "script-src", {}), "object-src 'none'");
}

}  // namespace
