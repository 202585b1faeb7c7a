// The local pages over lumivane-chrome.

#include <gtest/gtest.h>

#include "chrome/local_scheme.hpp"
#include "updater/details_page.hpp"

namespace lumivane::chrome {
extern const std::string_view CHROME_HTML;
}  // namespace lumivane::chrome

namespace {

namespace chrome = lumivane::chrome;

// Drives serve_chrome_page and keeps whatever its callback receives. If the callback is never
// called, the test fails and an empty default response is returned. Any method other than GET also
// carries a non-empty body.
tk::SchemeResponse serve(const std::string& uri, const std::string& method = "GET") {
  tk::SchemeRequest request;
  request.uri = uri;
  request.method = method;
  request.body = method == "GET" ? "" : "payload";
  std::optional<tk::SchemeResponse> out;
  chrome::serve_chrome_page(request, [&](tk::SchemeResponse r) { out = std::move(r); });
  EXPECT_TRUE(out.has_value());
  return out.value_or(tk::SchemeResponse{});
}

struct PageCase {
  const char* name;
  const char* uri;
  const char* method;
  // True when the case expects the update details page rather than the title-bar page.
  bool details;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.method << " " << c.uri; }
class LocalPage : public ::testing::TestWithParam<PageCase> {};

// Every case, found or not, must get status 200 with the same two headers; only the body differs.
TEST_P(LocalPage, is_the_details_page_at_exactly_mise_a_jour_and_the_title_bar_page_elsewhere) {
  const auto& c = GetParam();
  auto r = serve(c.uri, c.method);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html; charset=utf-8"},
                                                                         {"Cache-Control", "no-store"}}));
  EXPECT_EQ(r.body, c.details ? lumivane::updater::UPDATE_DETAILS_HTML : chrome::CHROME_HTML) << c.uri;
}

// Only the exact "/mise-a-jour" path selects the details page, with or without a query or
// fragment, and by any method. A trailing slash, a different letter case, the path appearing
// inside the query, or an unknown path all fall back to the title-bar page rather than an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalPage,
    ::testing::Values(PageCase{"root", "lumivane-chrome://localhost/", "GET", false},
                      PageCase{"no_path", "lumivane-chrome://localhost", "GET", false},
                      PageCase{"details", "lumivane-chrome://localhost/mise-a-jour", "GET", true},
                      PageCase{"details_with_a_query", "lumivane-chrome://localhost/mise-a-jour?v=2", "GET", true},
                      PageCase{"details_with_a_fragment", "lumivane-chrome://localhost/mise-a-jour#top", "GET", true},
                      PageCase{"details_with_a_trailing_slash", "lumivane-chrome://localhost/mise-a-jour/", "GET", false},
                      PageCase{"details_in_other_case", "lumivane-chrome://localhost/Mise-A-Jour", "GET", false},
                      PageCase{"unknown_path", "lumivane-chrome://localhost/favicon.ico", "GET", false},
                      PageCase{"details_path_in_the_query", "lumivane-chrome://localhost/?x=/mise-a-jour", "GET", false},
                      PageCase{"details_by_post", "lumivane-chrome://localhost/mise-a-jour", "POST", true},
                      PageCase{"root_by_delete", "lumivane-chrome://localhost/", "DELETE", false}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// Any number of leading slashes is removed and exactly one slash is put back. So "//mise-a-jour",
// "/mise-a-jour" and "mise-a-jour" give the same URL, and an empty path gives the root. Spaces and
// queries pass unchanged.
TEST(ChromePageUrl, drops_every_leading_slash_and_nothing_else) {
  EXPECT_EQ(chrome::chrome_page_url("/"), "lumivane-chrome://localhost/");
  EXPECT_EQ(chrome::chrome_page_url(""), "lumivane-chrome://localhost/");
  EXPECT_EQ(chrome::chrome_page_url("/mise-a-jour"), "lumivane-chrome://localhost/mise-a-jour");
  EXPECT_EQ(chrome::chrome_page_url("//mise-a-jour"), "lumivane-chrome://localhost/mise-a-jour");
  EXPECT_EQ(chrome::chrome_page_url("mise-a-jour"), "lumivane-chrome://localhost/mise-a-jour");
  EXPECT_EQ(chrome::chrome_page_url("/a b/?q"), "lumivane-chrome://localhost/a b/?q");
}

// The checks are plain substring searches, so any occurrence of these markers fails the test, even
// inside visible text.
TEST(ChromePage, is_a_french_utf8_document_that_loads_nothing_from_outside) {
  const std::string page(chrome::CHROME_HTML);
  EXPECT_NE(page.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  for (const char* outside : {"http:", "https:", "src=", "@import", "url("}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
