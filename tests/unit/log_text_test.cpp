#include <string>

#include <gtest/gtest.h>

#include "toolkit/log.hpp"

namespace {

struct Case {
  const char* name;
  std::string input;
  std::size_t max;
  std::string expected;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UntrustedText : public ::testing::TestWithParam<Case> {};

TEST_P(UntrustedText, is_cleaned_and_cut_on_a_character_boundary) {
  const Case& c = GetParam();
  EXPECT_EQ(tk::log::untrusted(c.input, c.max), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedText,
    ::testing::Values(
        Case{"plain", "https://a.example/x", 200, "https://a.example/x"},
        Case{"newline_cannot_forge_a_line", "a\n[2026-01-01] [WARN] b", 200, "a?[2026-01-01] [WARN] b"},
        Case{"carriage_return_tab_nul_del", std::string("a\r\t\0\x7f", 5) + "b", 200, "a????b"},
        Case{"c1_control", "a\xC2\x85" "b", 200, "a?b"},
        Case{"accents_kept", "mise à jour – é", 200, "mise à jour – é"},
        Case{"invalid_byte", "a\xFF" "b", 200, "a?b"},
        Case{"truncated_sequence", "a\xE2\x82", 200, "a??"},
        Case{"overlong_form", "\xC0\xAF", 200, "??"},
        Case{"surrogate", "\xED\xA0\x80", 200, "???"},
        Case{"exactly_the_cap", "abcd", 4, "abcd"},
        Case{"cut_after_the_cap", "abcde", 4, "abcd…"},
        // "é" is two bytes: a cut at 3 bytes would split it.
        Case{"cut_never_splits_a_character", "abé", 3, "ab…"},
        Case{"cut_before_a_four_byte_character", "a\xF0\x9F\x98\x80" "b", 4, "a…"},
        Case{"empty", "", 200, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(UntrustedText, a_long_text_stays_within_the_cap_and_is_valid_utf8) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "é\n";
  const std::string out = tk::log::untrusted(input);
  EXPECT_LE(out.size(), 200u + std::string("…").size());
  EXPECT_TRUE(out.ends_with("…"));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_TRUE(out.starts_with("é?é?"));
}

}  // namespace
