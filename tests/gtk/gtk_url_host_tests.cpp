// International host names: the engine's own `new URL(...)` against the
// table that the URL parser's unit tests hold, and against the parser.

#include <nlohmann/json.hpp>

#include "gtk_test_support.hpp"
#include "toolkit/url.hpp"
#include "url_idna_rows.hpp"

namespace tk::gtk::testing {
namespace {

// Each text's host as the engine's URL parser gives it, null where it throws.
std::optional<nlohmann::json> engine_hosts(WebKitWebView* view, const std::vector<std::string>& texts) {
  // ASCII-only JSON: every code point beyond ASCII crosses as a \u escape.
  const std::string list = nlohmann::json(texts).dump(-1, ' ', true);
  auto answer = run_js(view, "JSON.stringify(" + list +
                                 ".map(t => { try { return new URL(t).host; } catch (e) { return null; } }))");
  if (!answer) return std::nullopt;
  return nlohmann::json::parse(*answer, nullptr, false);
}

std::optional<std::string> parser_host(const std::string& text) {
  auto url = tk::Url::parse(text);
  if (!url.ok()) return std::nullopt;
  return url->host();
}

std::string shown(const std::optional<std::string>& host) { return host ? "\"" + *host + "\"" : "refused"; }

TEST_F(GtkBackendTest, international_hosts_map_in_the_parser_and_the_table_as_in_the_engine) {
  pages["/blank.html"] = {"<p>hosts</p>"};
  WindowId w = make_window();
  WebViewAttributes a;
  a.label = "main";
  a.url = url("/blank.html");
  WebViewId v = add_view(w, a);
  const auto rows = tk::testing::idna_rows();
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(tk::testing::idna_row_url(row));
  auto hosts = engine_hosts(native(v), texts);
  ASSERT_TRUE(hosts && hosts->is_array() && hosts->size() == rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& h = (*hosts)[i];
    ASSERT_TRUE(h.is_null() || h.is_string()) << rows[i].name;
    const std::optional<std::string> engine = h.is_null() ? std::nullopt : std::optional(h.get<std::string>());
    EXPECT_EQ(shown(engine), shown(rows[i].host)) << rows[i].name << ": the table is not the engine's answer";
    EXPECT_EQ(shown(parser_host(texts[i])), shown(engine)) << rows[i].name << ": the parser reads it otherwise";
  }
}

}  // namespace
}  // namespace tk::gtk::testing
