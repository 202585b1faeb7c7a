// What the desktop receives when a page asks the opener for an address:
// through the bridge and the built-in capability, as a page reaches it, the
// launcher gets the address as parsed and judged, never the page's text.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "program_services.hpp"
#include "config/capability.hpp"
#include "recording_opener.hpp"
#include "toolkit/services.hpp"

namespace {

// One page text and the single address the launcher must then receive. The name is used both as
// the test name and as the whole failure printout.
struct HandOffCase {
  const char* name;
  std::string page_text;    // the `url` argument as the page sends it
  std::string handed_over;  // what the launcher receives
  friend void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }
};

using lumivane::testing::program_services_fixture;

class OpenerHandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(OpenerHandOff, the_launcher_receives_the_parsed_address_not_the_pages_text) {
  const HandOffCase& c = GetParam();
  std::vector<std::string> opened;
  // The fixture composes the program's services and appends each address the launcher receives to
  // opened.
  auto f = program_services_fixture(opened);
  // The call comes from the "main" web view with a hosted page's origin. The capability grants
  // this origin the opener, so each case reaches the launcher.
  auto answer =
      f->backend().invoke("main", "plugin:opener|open_url", nlohmann::json{{"url", c.page_text}}.dump(),
                          "https://app.lumivane.example/projets");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->payload;
  // Exactly one hand-off per call, equal to the serialised form rather than the text as sent.
  EXPECT_EQ(opened, std::vector<std::string>{c.handed_over});
}

INSTANTIATE_TEST_SUITE_P(
    PageTexts, OpenerHandOff,
    ::testing::Values(
        HandOffCase{"host_case_default_port_dot_segments_and_a_space", "https://News.Example:443/a/../b c",
                    "https://news.example/b%20c"},
        HandOffCase{"empty_path_becomes_the_root", "https://news.example", "https://news.example/"},
        HandOffCase{"http_default_port_dropped", "http://NEWS.example:80/x", "http://news.example/x"},
        HandOffCase{"other_port_kept", "https://news.example:8443/", "https://news.example:8443/"},
        HandOffCase{"tabs_and_line_breaks_removed", "https://news.ex\tample/a\nb\r",
                    "https://news.example/ab"},
        HandOffCase{"trailing_spaces_trimmed", "https://news.example/x  ", "https://news.example/x"},
        HandOffCase{"percent_encoded_dot_segments", "https://news.example/a/./b/%2e%2E/c",
                    "https://news.example/a/c"},
        HandOffCase{"backslashes_are_slashes", "https://news.example\\a\\b", "https://news.example/a/b"},
        HandOffCase{"spaces_in_query_and_fragment", "https://news.example/a?q=b c#d e",
                    "https://news.example/a?q=b%20c#d%20e"},
        HandOffCase{"quotes_and_angle_brackets_in_the_path", "https://news.example/a\"<>`",
                    "https://news.example/a%22%3C%3E%60"},
        HandOffCase{"non_ascii_path", "https://news.example/caf\xC3\xA9", "https://news.example/caf%C3%A9"},
        HandOffCase{"non_ascii_host",
                    "https://b\xC3\xBC"
                    "cher.example/",
                    "https://xn--bcher-kva.example/"},
        HandOffCase{"ipv4_in_hexadecimal", "http://0x7f.0.0.1/", "http://127.0.0.1/"},
        HandOffCase{"ipv6_compressed", "http://[0:0:0::1]/", "http://[::1]/"},
        HandOffCase{"mail_query_encoded", "mailto:Someone@Example.org?subject=Bonjour \xC3\xA0 tous",
                    "mailto:Someone@Example.org?subject=Bonjour%20%C3%A0%20tous"},
        HandOffCase{"already_serialised_text_unchanged", "https://news.example/a?b#c",
                    "https://news.example/a?b#c"}),
    [](const ::testing::TestParamInfo<HandOffCase>& info) { return std::string(info.param.name); });

}  // namespace
