// The local views "chrome" and "mise-a-jour" show their own local page and
// nothing else: drops are off and their navigation hook admits that page only.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "updater/details_window.hpp"

namespace {

using lumivane::testing::AppFixture;
using lumivane::testing::LogCapture;

// Names a local web view by its backend label and the URL of the only page it is expected to show.
struct LocalView {
  const char* label;
  const char* own_url;
  friend void PrintTo(const LocalView& v, std::ostream* os) { *os << v.label; }
};

const LocalView kTitleBar{"chrome", "lumivane-chrome://localhost/"};
const LocalView kDetails{"mise-a-jour", "lumivane-chrome://localhost/mise-a-jour"};

// The application as start-up composes it, with the details window open.
class LocalViews {
 public:
  // Starts the application fixture, opens the details window, and pumps the backend until that web
  // view exists. Both local views are therefore present when a test begins.
  LocalViews() {
    f.start();
    lumivane::updater::open_chrome_window(f.app(), "mise-a-jour", "/mise-a-jour", "Mise à jour", 470, 280, true);
    EXPECT_TRUE(f.backend().pump_until([&] { return f.backend().web_view("mise-a-jour") != nullptr; }));
  }
  // Both accessors dereference what the backend returns without checking, so they assume a view
  // with that label exists.
  tk::testing::MemoryWebView& view(const LocalView& v) { return *f.backend().web_view(v.label); }
  tk::WebViewId id(const LocalView& v) { return *f.backend().web_view_id(v.label); }

  AppFixture f;
};

// A navigation of a local view; "{own}" in the URL stands for the view's own
// page, "{other}" for the other local view's.
struct PinCase {
  const char* name;
  std::string url;
  bool proceeds;
  // When empty, the log is expected to show the URL unchanged. Otherwise it may contain {own} or
  // {other} marks too, which are expanded like the URL.
  std::string logged;  // the URL as the log line shows it, cleaned
  friend void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }
};

std::string expand(std::string url, const LocalView& view) {
  const std::string other = std::string_view(view.label) == kTitleBar.label ? kDetails.own_url : kTitleBar.own_url;
  for (auto [mark, text] : {std::pair<std::string, std::string>{"{own}", view.own_url}, {"{other}", other}}) {
    if (auto at = url.find(mark); at != std::string::npos) url.replace(at, mark.size(), text);
  }
  return url;
}

class LocalViewNavigation : public ::testing::TestWithParam<std::tuple<LocalView, PinCase>> {};

// Each case builds a fresh application and checks that the view starts on its own page. It then
// asks the backend to navigate while a log capture is open. A refused navigation must leave the
// URL unchanged and write exactly one warning record with the cleaned URL.
TEST_P(LocalViewNavigation, only_the_views_own_page_is_admitted_and_every_other_is_refused_and_logged) {
  const auto& [local_view, c] = GetParam();
  const std::string url = expand(c.url, local_view);
  LocalViews local;
  auto& view = local.view(local_view);
  ASSERT_EQ(view.url, local_view.own_url);
  LogCapture log;
  EXPECT_EQ(local.f.backend().simulate_navigation(local.id(local_view), url), c.proceeds);
  EXPECT_EQ(view.url, c.proceeds ? url : std::string(local_view.own_url));
  const auto expected =
      c.proceeds ? std::vector<std::string>{}
                 : std::vector<std::string>{"[WARN][lumivane_desktop_lib] navigation bloquée: " +
                                            (c.logged.empty() ? url : expand(c.logged, local_view))};
  EXPECT_EQ(log.records(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalViewNavigation,
    ::testing::Combine(
        ::testing::Values(kTitleBar, kDetails),
        ::testing::Values(PinCase{"own_page", "{own}", true, ""},
                          PinCase{"other_local_page", "{other}", false, ""},
                          PinCase{"other_local_path", "lumivane-chrome://localhost/favicon.ico", false, ""},
                          PinCase{"own_page_with_a_query", "{own}?v=2", false, ""},
                          PinCase{"own_page_with_a_fragment", "{own}#top", false, ""},
                          PinCase{"local_scheme_on_another_host", "lumivane-chrome://elsewhere/", false, ""},
                          PinCase{"hosted_application", "https://app.lumivane.example/", false, ""},
                          PinCase{"allowed_outside_site", "https://payments.example/pay", false, ""},
                          PinCase{"other_site", "https://news.example/article", false, ""},
                          PinCase{"start_page", "webshell://localhost/index.html", false, ""},
                          PinCase{"blank", "about:blank", false, ""},
                          PinCase{"data", "data:text/html,<b>x</b>", false, ""},
                          // A page cannot forge a log line through the URL it asks for.
                          PinCase{"forged_log_line", "https://news.example/\n[INFO][lumivane_desktop_lib] fake", false,
                                  "https://news.example/?[INFO][lumivane_desktop_lib] fake"},
                          // Nor flood the log with it: the line is cut.
                          PinCase{"huge_url", "https://news.example/" + std::string(100000, 'a'), false,
                                  "https://news.example/" + std::string(tk::log::kUntrustedMax - 21, 'a') + "…"})),
    [](const ::testing::TestParamInfo<std::tuple<LocalView, PinCase>>& info) {
      // Prefixes each case name with the view, so the generated test names differ between the two
      // views.
      const LocalView& view = std::get<0>(info.param);
      return std::string(std::string_view(view.label) == kTitleBar.label ? "bar_" : "details_") + std::get<1>(info.param).name;
    });

// The main view is checked as a contrast: it keeps drops on while both local views have them off.
TEST(LocalViews, both_are_built_with_drops_off_and_the_content_keeps_them) {
  LocalViews local;
  EXPECT_FALSE(local.view(kTitleBar).attrs.drag_drop);
  EXPECT_FALSE(local.view(kDetails).attrs.drag_drop);
  EXPECT_TRUE(local.f.backend().web_view("main")->attrs.drag_drop);
}

// Loads started by the application itself also go through the hook. Reloading the own page
// succeeds and adds a second history entry. A load of the hosted application is refused and the
// URL stays put, even though navigate() still returns ok.
TEST(LocalViews, the_applications_own_load_of_the_page_passes_their_hook_and_of_any_other_page_does_not) {
  LocalViews local;
  for (const LocalView& v : {kTitleBar, kDetails}) {
    SCOPED_TRACE(v.label);
    auto handle = local.f.app().find_web_view(v.label);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->navigate(v.own_url).ok());
    local.f.backend().pump();
    EXPECT_EQ(local.view(v).url, v.own_url);
    EXPECT_EQ(local.view(v).history.size(), 2u);
    ASSERT_TRUE(handle->navigate("https://app.lumivane.example/").ok());
    local.f.backend().pump();
    EXPECT_EQ(local.view(v).url, v.own_url) << "the application cannot move it elsewhere by mistake either";
  }
}

}  // namespace
