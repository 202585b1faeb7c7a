#pragma once

// International host names as the web engine maps them: each row's host is
// what WebKitGTK's `new URL("https://" + text + "/").host` gives (nothing
// where it throws). The URL tables use these rows; a test on the real engine
// checks every row against it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tk::testing {

struct IdnaRow {
  const char* name;
  std::string text;                 // written between "https://" and "/"
  std::optional<std::string> host;  // nothing: the engine refuses the URL
};

inline std::string idna_row_url(const IdnaRow& row) { return "https://" + row.text + "/"; }

inline std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

inline std::vector<IdnaRow> idna_rows() {
  const std::string seventy(70, 'a');
  std::string long_name, long_name_mapped;
  for (int i = 0; i < 5; ++i) {
    long_name += "\xc3\xa9" + std::string(60, 'a') + ".";
    long_name_mapped += "xn--" + std::string(60, 'a') + "-9hf.";
  }
  return {
      // Characters that fold to a dot or to nothing elsewhere, refused here.
      {"one_dot_leader_between_labels", "app\xe2\x80\xa4lumivane\xe2\x80\xa4" "example", std::nullopt},
      {"mongolian_todo_soft_hyphen_at_the_end", "app.lumivane.example\xe1\xa0\x86", std::nullopt},
      {"small_full_stop", "app\xef\xb9\x92lumivane.example", std::nullopt},
      {"fullwidth_full_stop_is_a_dot", "app\xef\xbc\x8elumivane.example", "app.lumivane.example"},
      // Non-transitional: the final sigma is kept, not folded to sigma.
      {"final_sigma_kept", "\xcf\x82.lumivane.example", "xn--3xa.lumivane.example"},
      {"capital_sigma_lowered", "\xce\xa3.lumivane.example", "xn--4xa.lumivane.example"},
      // ICU 72's tables (Unicode 15.0), the engine's too, map the capital sharp s to "ss".
      {"capital_sharp_s_to_double_s", "stra\xe1\xba\x9e" "e.lumivane.example", "strasse.lumivane.example"},
      // Variation selectors are mapped to nothing.
      {"variation_selector", "app\xef\xb8\x8f.lumivane.example", "app.lumivane.example"},
      {"variation_selector_of_the_supplement", "lumivane\xf3\xa0\x84\x80.example", "lumivane.example"},
      // Joiners only where their context allows them.
      {"zero_width_non_joiner_after_a_virama", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xe0\xa4\xb7.lumivane.example",
       "xn--11b2ezcs70k.lumivane.example"},
      {"zero_width_joiner_after_a_virama", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d.lumivane.example",
       "xn--11b6iy14e.lumivane.example"},
      {"zero_width_non_joiner_between_joining_letters", "\xd8\xa8\xe2\x80\x8c\xd8\xa8.lumivane.example",
       "xn--ngba799q.lumivane.example"},
      {"zero_width_joiner_between_letters", "a\xe2\x80\x8d" "b.lumivane.example", std::nullopt},
      {"zero_width_non_joiner_at_the_start", "\xe2\x80\x8c" "a.lumivane.example", std::nullopt},
      // The bidi rule.
      {"right_to_left_label", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.lumivane.example", "xn--9dbne9b.lumivane.example"},
      {"right_to_left_label_with_a_latin_letter", "\xd7\x90" "a.lumivane.example", std::nullopt},
      {"right_to_left_label_beside_one_starting_with_a_digit", "\xd7\x90.1a.lumivane.example", std::nullopt},
      // Lengths and hyphens are not checked.
      {"label_over_63_bytes", "\xc3\xa9" + seventy + ".lumivane.example", "xn--" + seventy + "-9cg.lumivane.example"},
      {"name_over_253_bytes", long_name + "lumivane.example", long_name_mapped + "lumivane.example"},
      {"empty_label_in_an_international_name", "a..\xc3\xa9.lumivane.example", "a..xn--9ca.lumivane.example"},
      {"leading_hyphen", "-\xc3\xa9.lumivane.example", "xn----bga.lumivane.example"},
      {"trailing_hyphen", "\xc3\xa9-.lumivane.example", "xn----9fa.lumivane.example"},
      {"hyphens_in_third_and_fourth_place", "ab--\xc3\xa9.lumivane.example", "xn--ab---epa.lumivane.example"},
      // Nor the STD3 rules: these map to ASCII that a host may hold.
      {"parenthesized_digit", "\xe2\x91\xb4.lumivane.example", "(1).lumivane.example"},
      {"underscore_beside_a_letter_with_accent", "a_\xc3\xa9.lumivane.example", "xn--a_-cja.lumivane.example"},
      // ASCII labels in punycode form are checked too.
      {"upper_case_punycode_label", "XN--ZCA.lumivane.example", "xn--zca.lumivane.example"},
      {"punycode_of_plain_ascii", "xn--abc-.lumivane.example", std::nullopt},
      {"punycode_of_a_disallowed_character", "xn--ysg.lumivane.example", std::nullopt},
      // Mapped names longer than 2048 bytes are refused (the engine maps into a
      // buffer of that size); plain ASCII names without punycode never meet it.
      {"mapped_name_of_2048_bytes", "\xc3\xa9." + std::string(2040, 'a'), "xn--9ca." + std::string(2040, 'a')},
      {"mapped_name_past_2048_bytes", "\xc3\xa9." + std::string(2041, 'a'), std::nullopt},
      {"punycode_name_past_2048_bytes", "xn--zca." + std::string(2041, 'a'), std::nullopt},
      {"plain_ascii_name_past_2048_bytes", "b." + std::string(3000, 'a'), "b." + std::string(3000, 'a')},
      {"punycode_inside_a_label_of_a_long_name", "axn--zca." + std::string(3000, 'a'),
       "axn--zca." + std::string(3000, 'a')},
      {"many_characters_mapped_to_nothing", repeated("\xc2\xad", 100000) + "app.lumivane.example",
       "app.lumivane.example"},
      {"more_labels_than_the_engine_buffer_holds", repeated("\xc3\xa9.", 1100) + "lumivane.example", std::nullopt},
      {"punycode_third_label_of_a_long_name", "a.b.Xn--zca." + std::string(3000, 'a'), std::nullopt},
      // What mapping yields is checked as any host is.
      {"fullwidth_number_sign", "a\xef\xbc\x83" "b.lumivane.example", std::nullopt},
      {"no_break_space", "a\xc2\xa0" "b.lumivane.example", std::nullopt},
      {"digit_full_stop_character", "a\xe2\x92\x88" "b.lumivane.example", std::nullopt},
      {"fullwidth_digits_make_an_ipv4_address", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", "127.0.0.1"},
      {"only_a_soft_hyphen", "\xc2\xad", std::nullopt},
      {"percent_encoded_one_dot_leader", "app%E2%80%A4lumivane.example", std::nullopt},
      {"percent_encoded_letter_with_accent", "%C3%A9.lumivane.example", "xn--9ca.lumivane.example"},
      // More of the bidi rule.
      {"digit_first_in_a_right_to_left_label", "1\xd7\x90.lumivane.example", std::nullopt},
      {"arabic_and_extended_arabic_digits_mixed", "\xd8\xa8\xd9\xa1\xdb\xb1.lumivane.example", std::nullopt},
      {"arabic_letter_and_arabic_digit", "\xd8\xa8\xd9\xa1.lumivane.example", "xn--ngb8i.lumivane.example"},
  };
}

}  // namespace tk::testing
