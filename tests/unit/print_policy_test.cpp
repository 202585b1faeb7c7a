/*
 * Checks handle_print, the decision on a page's print request: the request gives the top
 * document's URL and whether the user's own action started it, and the result says whether the
 * print dialog opens. Each refusal writes one warning naming the URL, with control and invisible
 * characters turned into "?" and long URLs cut. A second test drives the real hooks through the
 * memory backend's simulate_print on both web views of a started AppFixture.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "log_capture.hpp"
#include "navigation/print.hpp"
#include "toolkit/log.hpp"
#include "toolkit/testing/memory_backend.hpp"

namespace lumivane::navigation {
namespace {

using lumivane::testing::AppFixture;
using lumivane::testing::LogCapture;

struct PrintCase {
  const char* name;
  tk::PrintRequest request;
  bool dialog;
  std::vector<std::string> log;
  friend void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }
};

// The URL passed in must already be in its logged form, cleaned and cut.
std::string blocked(const std::string& url) { return "[WARN][lumivane_desktop_lib] impression bloquée: " + url; }

class PrintTable : public ::testing::TestWithParam<PrintCase> {
 protected:
  LogCapture log{"print"};
};

// The dialog opens exactly for the rows whose request came from the user's action, and those rows
// log nothing.
TEST_P(PrintTable, only_the_top_pages_print_from_the_users_action_shows_the_dialog_and_every_other_is_logged) {
  const auto& c = GetParam();
  EXPECT_EQ(handle_print(c.request), c.dialog);
  EXPECT_EQ(log.records(), c.log);
}

// 29 characters of origin and path plus 600 "a"s, longer than the log's cut for untrusted text, so
// the record keeps kUntrustedMax characters followed by "…".
const std::string kLong = "https://app.lumivane.example/" + std::string(600, 'a');

INSTANTIATE_TEST_SUITE_P(
    Requests, PrintTable,
    ::testing::Values(
        PrintCase{"receipt_clicked_on_an_own_page", {"https://app.lumivane.example/receipt/7", true}, true, {}},
        PrintCase{"receipt_clicked_on_an_allowed_site", {"https://checkout.payments.example/done", true}, true, {}},
        PrintCase{"start_page_by_key", {"webshell://localhost/index.html", true}, true, {}},
        PrintCase{"own_page_on_a_timer",
                  {"https://app.lumivane.example/receipt/7", false},
                  false,
                  {blocked("https://app.lumivane.example/receipt/7")}},
        // A frame's print names the top document: that is all the engine says.
        PrintCase{"frame_of_another_site",
                  {"https://app.lumivane.example/projects", false},
                  false,
                  {blocked("https://app.lumivane.example/projects")}},
        PrintCase{"no_url_known", {"", false}, false, {blocked("")}},
        PrintCase{"a_forged_line_in_the_url",
                  {"https://app.lumivane.example/#\n[WARN][x] fake\x7f\u2028\u202e", false},
                  false,
                  {blocked("https://app.lumivane.example/#?[WARN][x] fake???")}},
        PrintCase{"a_url_past_the_cut", {kLong, false}, false, {blocked(kLong.substr(0, tk::log::kUntrustedMax) + "…")}}),
    [](const auto& info) { return std::string(info.param.name); });

// On "main", a print from the user's action opens the dialog once and any other print is refused
// and logged with the page's URL; "chrome" never prints and logs nothing, so exactly one warning
// is expected in all.
TEST(PrintHooks, the_content_view_prints_on_the_users_action_alone_and_the_title_bar_never) {
  LogCapture log{"print-hooks"};
  AppFixture f;
  f.start();
  auto& backend = f.backend();
  const auto main = backend.web_view_id("main");
  const auto chrome = backend.web_view_id("chrome");
  ASSERT_TRUE(main && chrome);
  const std::string page = backend.web_view(*main)->url;

  EXPECT_TRUE(backend.simulate_print(*main, true));
  EXPECT_FALSE(backend.simulate_print(*main, false));
  EXPECT_EQ(backend.web_view(*main)->print_dialogs, 1);
  // The title bar carries no print hook: nothing it is asked prints.
  EXPECT_FALSE(backend.simulate_print(*chrome, true));
  EXPECT_FALSE(backend.simulate_print(*chrome, false));
  EXPECT_EQ(backend.web_view(*chrome)->print_dialogs, 0);
  EXPECT_EQ(log.lines("lumivane_desktop_lib"), std::vector<std::string>{blocked(page)});
}

}  // namespace
}  // namespace lumivane::navigation
