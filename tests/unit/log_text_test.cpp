/*
 * Tests tk::log::untrusted, which rewrites outside text before it goes into a log line. A table of
 * cases covers several things: controls, line and paragraph separators and bidirectional marks
 * becoming '?'; their neighbouring characters being kept; invalid UTF-8 being handled byte by
 * byte; and the cut at kUntrustedMax with an ellipsis. A separate loop checks every Unicode scalar
 * value against the exact list of replaced ranges.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/log.hpp"

namespace {

// expected is the exact output of untrusted() for input, ellipsis included.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Filler that leaves `room` bytes before the cap.
std::string leaving(std::size_t room) { return std::string(tk::log::kUntrustedMax - room, 'x'); }
// Shows the case name, instead of the raw bytes, when a parameter is printed in a failure.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UntrustedText : public ::testing::TestWithParam<Case> {};

TEST_P(UntrustedText, is_cleaned_and_cut_on_a_character_boundary) {
  const Case& c = GetParam();
  EXPECT_EQ(tk::log::untrusted(c.input), c.expected);
}

// Invalid UTF-8 gives one '?' per byte, as the truncated, overlong and surrogate cases show, while
// a replaced valid character gives a single '?' for its whole sequence. The cap counts output
// bytes: after leaving(4), four more bytes fit exactly, and a fifth causes a cut with the ellipsis
// appended past the cap. A character that would straddle the cap is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedText,
    ::testing::Values(
        Case{"plain", "https://a.example/x", "https://a.example/x"},
        Case{"newline_cannot_forge_a_line", "a\n[2026-01-01] [WARN] b", "a?[2026-01-01] [WARN] b"},
        Case{"carriage_return_tab_nul_del", std::string("a\r\t\0\x7f", 5) + "b", "a????b"},
        Case{"c1_control", "a\xC2\x85" "b", "a?b"},
        Case{"first_and_last_c1_controls", "\xC2\x80" "a" "\xC2\x9F", "?a?"},
        Case{"no_break_space_after_the_c1_controls_kept", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        // A line or paragraph separator ends a line for some readers.
        Case{"line_separator", "a\xE2\x80\xA8" "[ERROR] b", "a?[ERROR] b"},
        Case{"paragraph_separator", "a\xE2\x80\xA9" "b", "a?b"},
        // Bidirectional controls reorder what follows on screen.
        Case{"left_to_right_embedding", "a\xE2\x80\xAA" "b", "a?b"},
        Case{"right_to_left_embedding", "a\xE2\x80\xAB" "b", "a?b"},
        Case{"pop_directional_formatting", "a\xE2\x80\xAC" "b", "a?b"},
        Case{"left_to_right_override", "a\xE2\x80\xAD" "b", "a?b"},
        Case{"right_to_left_override", "facture\xE2\x80\xAE" "fdp.exe", "facture?fdp.exe"},
        Case{"left_to_right_isolate", "a\xE2\x81\xA6" "b", "a?b"},
        Case{"right_to_left_isolate", "a\xE2\x81\xA7" "b", "a?b"},
        Case{"first_strong_isolate", "a\xE2\x81\xA8" "b", "a?b"},
        Case{"pop_directional_isolate", "a\xE2\x81\xA9" "b", "a?b"},
        Case{"left_to_right_mark", "a\xE2\x80\x8E" "b", "a?b"},
        Case{"right_to_left_mark", "a\xE2\x80\x8F" "b", "a?b"},
        Case{"arabic_letter_mark", "a\xD8\x9C" "b", "a?b"},
        Case{"every_bidirectional_control_in_a_row",
             "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
             "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"
             "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
             "????????????"},
        // Their neighbours are text: a joiner in an emoji, French typography's
        // narrow no-break space, Arabic punctuation.
        Case{"zero_width_joiner_kept", "a\xE2\x80\x8D" "b", "a\xE2\x80\x8D" "b"},
        Case{"hyphenation_point_kept", "a\xE2\x80\xA7" "b", "a\xE2\x80\xA7" "b"},
        Case{"narrow_no_break_space_kept", "prix\xE2\x80\xAF:", "prix\xE2\x80\xAF:"},
        Case{"invisible_separator_before_the_isolates_kept", "a\xE2\x81\xA3" "b", "a\xE2\x81\xA3" "b"},
        Case{"inhibit_swapping_after_the_isolates_kept", "a\xE2\x81\xAA" "b", "a\xE2\x81\xAA" "b"},
        Case{"arabic_semicolon_kept", "a\xD8\x9B" "b", "a\xD8\x9B" "b"},
        // A replacement counts as its one byte against the cap.
        Case{"replaced_character_within_the_cap", leaving(3) + "ab\xE2\x80\xAE" "cd", leaving(3) + "ab?…"},
        Case{"cut_before_a_character_after_a_replacement", leaving(2) + "\xE2\x80\xA8" "\xC3\xA9", leaving(2) + "?…"},
        Case{"accents_kept", "mise à jour – é", "mise à jour – é"},
        Case{"invalid_byte", "a\xFF" "b", "a?b"},
        Case{"truncated_sequence", "a\xE2\x82", "a??"},
        Case{"overlong_form", "\xC0\xAF", "??"},
        Case{"surrogate", "\xED\xA0\x80", "???"},
        Case{"exactly_the_cap", leaving(4) + "abcd", leaving(4) + "abcd"},
        Case{"cut_after_the_cap", leaving(4) + "abcde", leaving(4) + "abcd…"},
        // "é" is two bytes: a cut at 3 bytes would split it.
        Case{"cut_never_splits_a_character", leaving(3) + "abé", leaving(3) + "ab…"},
        Case{"cut_before_a_four_byte_character", leaving(4) + "a\xF0\x9F\x98\x80" "b", leaving(4) + "a…"},
        Case{"empty", "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Each "é\n" becomes the three bytes "é?", so 1000 of them far exceed the cap. The output may go
// past kUntrustedMax only by the ellipsis.
TEST(UntrustedText, a_long_text_stays_within_the_cap_and_is_valid_utf8) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "é\n";
  const std::string out = tk::log::untrusted(input);
  EXPECT_LE(out.size(), tk::log::kUntrustedMax + std::string("…").size());
  EXPECT_TRUE(out.ends_with("…"));
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_TRUE(out.starts_with("é?é?"));
}

// A UTF-8 encoder written out by hand, giving 1 to 4 bytes by range without calling the code under
// test. For 0xE9 it yields 0xC3 then 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
std::string encoded(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Surrogates are skipped because they are not scalar values, which leaves 1,112,064 values. Each
// one is wrapped in angle brackets, so a stray or missing byte on either side shows in the
// comparison. ASSERT stops at the first failing value instead of reporting thousands.
TEST(UntrustedText, every_scalar_value_is_kept_whole_or_replaced_by_one_question_mark) {
  // Controls, the line and paragraph separators, and Unicode's bidirectional controls.
  const std::vector<std::pair<char32_t, char32_t>> replaced = {
      {0x00, 0x1F}, {0x7F, 0x9F}, {0x061C, 0x061C}, {0x200E, 0x200F}, {0x2028, 0x202E}, {0x2066, 0x2069}};
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    bool is_replaced = false;
    for (const auto& [first, last] : replaced) is_replaced = is_replaced || (c >= first && c <= last);
    const std::string text = encoded(c);
    ASSERT_EQ(tk::log::untrusted("<" + text + ">"), is_replaced ? "<?>" : "<" + text + ">") << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
