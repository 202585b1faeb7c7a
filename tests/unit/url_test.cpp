/*
 * Drives tk::Url::parse and tk::decode_form_value through table-driven suites whose expected
 * values are the web engine's own results. Accepted inputs go through the UrlParse fixture, which
 * checks scheme, host, path and serialisation, then parses the serialisation again to prove it
 * reads back unchanged. Refused inputs go through UrlRefused, which asserts only that parsing
 * fails. The international-name rows are split by whether they carry a host: those with one become
 * accepted cases, those without become refused cases. Plain tests then cover ports, the separate
 * parts, invalid UTF-8, very large inputs and form-value decoding.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "toolkit/url.hpp"
#include "url_idna_rows.hpp"

namespace {

// Every expected serialisation below is what the web engine (WebKitGTK's
// `new URL(...).href`) gives for the same input.
struct Case {
  // Serves both as the test-name suffix, through the name generator, and as the printed form of a
  // failing case, so every entry needs a unique name made only of letters, digits and underscores.
  const char* name;
  std::string input;
  const char* scheme;
  std::optional<std::string> host;
  const char* path;
  // The full expected href; it must also parse back to itself, because the test feeds it to the
  // parser a second time.
  std::string serialised;
  // Printing only the name makes a failure report the row's name instead of the raw bytes of the
  // object.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Has no state of its own; the hand-written table and the international rows instantiate it under
// different prefixes, Cases and InternationalNames, so their test names cannot clash.
class UrlParse : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParse, normalises_like_the_engine) {
  const auto& c = GetParam();
  auto u = tk::Url::parse(c.input);
  // Asserting first means the accessors below are reached only for a parsed result, and the
  // streamed error message shows why the input was refused.
  ASSERT_TRUE(u.ok()) << c.input << ": " << u.error().message;
  EXPECT_EQ(u->scheme(), c.scheme);
  EXPECT_EQ(u->host(), c.host);
  EXPECT_EQ(u->path(), c.path);
  EXPECT_EQ(u->str(), c.serialised);
  // The serialisation reads back as itself.
  auto again = tk::Url::parse(u->str());
  ASSERT_TRUE(again.ok()) << u->str();
  EXPECT_EQ(again->str(), u->str());
}

// A shorter spelling of std::nullopt for the host column of URLs that have no host.
const auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        Case{"scheme_and_domain_lowered", "HTTPS://App.Lumivane.Example", "https", "app.lumivane.example", "/",
             "https://app.lumivane.example/"},
        Case{"default_port_dropped", "https://app.lumivane.example:443/x?y#z", "https", "app.lumivane.example", "/x",
             "https://app.lumivane.example/x?y#z"},
        Case{"other_port_kept", "http://127.0.0.1:8080/", "http", "127.0.0.1", "/", "http://127.0.0.1:8080/"},
        Case{"port_with_leading_zeros", "HTTP://H:0080/", "http", "h", "/", "http://h/"},
        Case{"empty_port", "http://a:/", "http", "a", "/", "http://a/"},
        Case{"ipv4_in_hex_and_short_form", "http://0x7f.1/", "http", "127.0.0.1", "/", "http://127.0.0.1/"},
        Case{"ipv4_as_one_number", "http://4294967295/", "http", "255.255.255.255", "/", "http://255.255.255.255/"},
        Case{"ipv4_three_parts", "http://1.2.3/", "http", "1.2.0.3", "/", "http://1.2.0.3/"},
        Case{"ipv4_trailing_dot", "http://1.2.3.4./", "http", "1.2.3.4", "/", "http://1.2.3.4/"},
        Case{"ipv4_percent_encoded", "http://%30x7f.1/", "http", "127.0.0.1", "/", "http://127.0.0.1/"},
        Case{"ipv6_loopback", "http://[::1]/", "http", "[::1]", "/", "http://[::1]/"},
        Case{"ipv6_compressed", "http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", "/", "http://[::1]/"},
        Case{"ipv6_first_longest_zero_run", "http://[0:0:1:0:0:1:0:0]/", "http", "[::1:0:0:1:0:0]", "/",
             "http://[::1:0:0:1:0:0]/"},
        Case{"ipv6_with_ipv4_tail", "http://[::ffff:1.2.3.4]/", "http", "[::ffff:102:304]", "/",
             "http://[::ffff:102:304]/"},
        Case{"domain_trailing_dot_kept", "https://a.example./", "https", "a.example.", "/", "https://a.example./"},
        Case{"percent_encoded_host_decoded", "http://a%41.b/", "http", "aa.b", "/", "http://aa.b/"},
        Case{"idn_to_punycode", "http://\xc3\x89QUIPE.lumivane.example/", "http", "xn--quipe-9ra.lumivane.example", "/",
             "http://xn--quipe-9ra.lumivane.example/"},
        Case{"ideographic_full_stop", "https://app.lumivane\xe3\x80\x82" "example/", "https", "app.lumivane.example",
             "/", "https://app.lumivane.example/"},
        Case{"ideographic_full_stop_at_the_end", "http://localhost\xe3\x80\x82/", "http", "localhost.", "/",
             "http://localhost./"},
        Case{"sharp_s_is_kept", "https://\xc3\x9f.x/", "https", "xn--zca.x", "/", "https://xn--zca.x/"},
        Case{"soft_hyphen_dropped", "https://a\xc2\xad.example/", "https", "a.example", "/", "https://a.example/"},
        // A "%" without two hex digits after it stays as written, everywhere.
        Case{"lone_percent_in_query", "https://app.lumivane.example/search?q=100%", "https", "app.lumivane.example",
             "/search", "https://app.lumivane.example/search?q=100%"},
        Case{"lone_percent_in_path", "http://a/%", "http", "a", "/%", "http://a/%"},
        Case{"percent_without_hex_digits", "http://a/%zz%4", "http", "a", "/%zz%4", "http://a/%zz%4"},
        Case{"lone_percent_in_fragment", "https://a.example/#50%", "https", "a.example", "/", "https://a.example/#50%"},
        Case{"lone_percent_in_opaque_path", "tel:%", "tel", kNone, "%", "tel:%"},
        Case{"lone_percent_in_deep_link", "lumivane://auth?code=%zz&state=s", "lumivane", "auth", "",
             "lumivane://auth?code=%zz&state=s"},
        Case{"lone_percent_in_opaque_host", "foo://a%zz/", "foo", "a%zz", "/", "foo://a%zz/"},
        // Percent-encoding as each part's set has it.
        Case{"path_set", "http://a/^{}`|\"<> \xc3\xbc", "http", "a", "/%5E%7B%7D%60|%22%3C%3E%20%C3%BC",
             "http://a/%5E%7B%7D%60|%22%3C%3E%20%C3%BC"},
        Case{"special_query_set", "https://a/?q='x'\"<>`{}^|", "https", "a", "/",
             "https://a/?q=%27x%27%22%3C%3E`{}^|"},
        Case{"query_set_of_other_schemes", "foo://h/?'", "foo", "h", "/", "foo://h/?'"},
        Case{"fragment_set", "http://a/#a b`<>\"", "http", "a", "/", "http://a/#a%20b%60%3C%3E%22"},
        Case{"second_hash_is_fragment_text", "http://a/b?c#d#e", "http", "a", "/b", "http://a/b?c#d#e"},
        Case{"user_info_encoded", "http://user:p@ss@h/", "http", "h", "/", "http://user:p%40ss@h/"},
        Case{"empty_user_info_dropped", "http://:@h/", "http", "h", "/", "http://h/"},
        Case{"empty_password_dropped", "http://u:@h/", "http", "h", "/", "http://u@h/"},
        // Slashes, backslashes and dot segments.
        Case{"missing_slashes", "https:a.example/x", "https", "a.example", "/x", "https://a.example/x"},
        Case{"extra_slashes", "http:///path", "http", "path", "/", "http://path/"},
        Case{"backslashes_as_slashes", "http:\\\\a\\b\\c", "http", "a", "/b/c", "http://a/b/c"},
        Case{"dot_segments", "http://a/./b/../c/%2e%2E/d", "http", "a", "/d", "http://a/d"},
        Case{"dot_segments_above_the_root", "http://a/b/../../..", "http", "a", "/", "http://a/"},
        Case{"encoded_slash_is_no_separator", "http://h/a%2fb/..", "http", "h", "/", "http://h/"},
        Case{"tabs_and_newlines_dropped", "  http://a/\t\nb  ", "http", "a", "/b", "http://a/b"},
        Case{"leading_control_dropped", "\x01http://a/", "http", "a", "/", "http://a/"},
        // Schemes that are not special.
        Case{"mail", "mailto:someone@example.org", "mailto", kNone, "someone@example.org",
             "mailto:someone@example.org"},
        Case{"mail_with_a_space", "mailto:a b", "mailto", kNone, "a b", "mailto:a b"},
        Case{"space_before_a_query_in_opaque_path", "non:opaque path ?x", "non", kNone, "opaque path%20",
             "non:opaque path%20?x"},
        Case{"deep_link_scheme_lowered_host_kept", "LUMIVANE://auth?code=a&state=b", "lumivane", "auth", "",
             "lumivane://auth?code=a&state=b"},
        Case{"host_of_other_schemes_as_written", "foo://A/", "foo", "A", "/", "foo://A/"},
        Case{"empty_host_of_other_schemes", "foo:///x", "foo", "", "/x", "foo:///x"},
        Case{"path_that_looks_like_a_host", "non:/..//x", "non", kNone, "//x", "non:/.//x"},
        Case{"local_page", "lumivane-chrome://localhost/", "lumivane-chrome", "localhost", "/",
             "lumivane-chrome://localhost/"},
        Case{"start_page_without_host", "webshell:index.html", "webshell", kNone, "index.html", "webshell:index.html"},
        Case{"data", "data:text/html,hi", "data", kNone, "text/html,hi", "data:text/html,hi"},
        // file: URLs.
        Case{"file", "file:///etc/passwd", "file", "", "/etc/passwd", "file:///etc/passwd"},
        Case{"file_localhost", "file://LOCALHOST/x", "file", "", "/x", "file:///x"},
        Case{"file_drive_letter", "file:///C|/x/../..", "file", "", "/C:/", "file:///C:/"},
        Case{"file_without_slashes", "file:x", "file", "", "/x", "file:///x"}),
    [](const auto& info) { return std::string(info.param.name); });

// International names, as the engine maps them (the rows' hosts are its answers).
std::vector<Case> idna_accepted() {
  std::vector<Case> cases;
  // idna_rows() builds fresh strings on each call, some of a few hundred kilobytes; it is called
  // once here and once more for the refused list.
  for (const auto& row : tk::testing::idna_rows()) {
    // Rows without a host are the engine's refusals and go to idna_refused instead, so each row is
    // tested exactly once.
    if (!row.host) continue;
    cases.push_back(Case{row.name, tk::testing::idna_row_url(row), "https", row.host, "/", "https://" + *row.host + "/"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(InternationalNames, UrlParse, ::testing::ValuesIn(idna_accepted()),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds only a name and an input, because refused inputs are checked for failure alone and not for
// which error is given.
struct Refused {
  const char* name;
  std::string input;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
};

class UrlRefused : public ::testing::TestWithParam<Refused> {};

// Any error counts as a pass, so a row proves something only when the rest of its input would
// otherwise parse.
TEST_P(UrlRefused, is_no_absolute_url_for_the_engine_either) {
  EXPECT_FALSE(tk::Url::parse(GetParam().input).ok()) << GetParam().input;
}

// The two NUL rows pass explicit lengths, 20 and 11, because a literal would end at its embedded
// NUL. ipv4_too_large is 2 to the 32nd power, one past the largest 32-bit address.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRefused,
    ::testing::Values(Refused{"empty", ""}, Refused{"only_spaces", " \t "}, Refused{"no_scheme", "not a url"},
                      Refused{"relative", "index.html"}, Refused{"no_host", "https://"},
                      Refused{"port_out_of_range", "https://a.example:99999/"}, Refused{"port_not_a_number", "http://h:8a/"},
                      Refused{"nul_byte", std::string("https://a.example/\0x", 20)},
                      Refused{"nul_byte_at_the_end", std::string("https://x/\0", 11)},
                      Refused{"encoded_nul_in_host", "http://a%00b/"},
                      Refused{"space_in_host", "http://a b/"}, Refused{"lone_percent_in_host", "http://exa%mple/"},
                      Refused{"invalid_escape_in_host", "http://%zz/"}, Refused{"encoded_percent_in_host", "http://a%25b/"},
                      Refused{"invalid_utf8_in_host", "https://%E2%82.x/"},
                      Refused{"joiner_in_host", "https://lumivane\xe2\x80\x8d.example/"},
                      Refused{"label_starting_with_a_mark", "https://\xcc\x81.x/"},
                      Refused{"invalid_punycode", "https://xn--a.x/"},
                      Refused{"five_ipv4_parts", "http://1.2.3.4.5/"}, Refused{"ipv4_too_large", "http://0x100000000/"},
                      Refused{"huge_ipv4_number", "http://999999999999999999999999/"},
                      Refused{"ipv4_part_too_large", "http://1.256.0.1/"}, Refused{"octal_digit_nine", "http://1.2.3.08/"},
                      Refused{"domain_ending_in_a_number", "http://foo.1/"}, Refused{"domain_ending_in_hex", "http://foo.0x/"},
                      Refused{"user_info_without_host", "http://ab@/"}, Refused{"unclosed_ipv6", "http://[::1/"},
                      Refused{"text_after_ipv6", "http://[::1]x/"}, Refused{"ipv6_zone", "http://[::1%eth0]/"},
                      Refused{"ipv6_nine_pieces", "http://[1:2:3:4:5:6:7:8:9]/"},
                      Refused{"ipv6_two_compressions", "http://[1::2::3]/"}, Refused{"ipv6_short_ipv4", "http://[1::1.2.3]/"},
                      Refused{"ipv6_five_hex_digits", "http://[::01234]/"},
                      Refused{"backslash_in_opaque_host", "foo://a\\b"}, Refused{"port_without_host", "foo://:80/"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<Refused> idna_refused() {
  std::vector<Refused> cases;
  for (const auto& row : tk::testing::idna_rows()) {
    if (!row.host) cases.push_back(Refused{row.name, tk::testing::idna_row_url(row)});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(InternationalNames, UrlRefused, ::testing::ValuesIn(idna_refused()),
                         [](const auto& info) { return std::string(info.param.name); });

// port_or_default fills in the scheme's default, 443 or 80, when no port is written, and gives
// nullopt for a scheme without one, such as mailto. The results are dereferenced without checking
// ok(), so every input here must parse.
TEST(UrlParse, default_ports_come_from_the_scheme) {
  EXPECT_EQ(tk::Url::parse("https://a.example/")->port_or_default(), 443);
  EXPECT_EQ(tk::Url::parse("http://a.example/")->port_or_default(), 80);
  EXPECT_EQ(tk::Url::parse("https://a.example:8443/")->port_or_default(), 8443);
  EXPECT_EQ(tk::Url::parse("mailto:x@a.example")->port_or_default(), std::nullopt);
  EXPECT_EQ(tk::Url::parse("foo://h:80/")->port(), 80);
}

TEST(UrlParse, parts_come_apart_as_the_engine_reads_them) {
  // The text before "@" is user info, so the host is the name that follows it and not the
  // domain-like name at the start.
  auto u = tk::Url::parse("https://evil.example:pw@app.lumivane.example:8443/a/b?c=100%#d");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user(), "evil.example");
  EXPECT_EQ(u->host(), "app.lumivane.example");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query(), "c=100%");
  EXPECT_EQ(u->fragment(), "d");
  // A bare "?" and "#" give a query and fragment that are empty but present, unlike the nullopt of
  // a URL that has neither, as the last line checks.
  auto bare = tk::Url::parse("http://a/?#");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->fragment(), "");
  EXPECT_EQ(tk::Url::parse("http://a/")->query(), std::nullopt);
}

TEST(UrlParse, invalid_utf8_is_read_as_replacement_characters) {
  // Each ill-formed sequence becomes U+FFFD, written out percent-encoded as EF BF BD. The
  // truncated two-byte sequence gives one replacement, and each 0xFF gives its own.
  auto u = tk::Url::parse("https://a.example/\xE2\x82x?\xFF\xFF");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->str(), "https://a.example/%EF%BF%BDx?%EF%BF%BD%EF%BF%BD");
}

TEST(UrlParse, huge_and_hostile_texts_parse_without_harm) {
  // A hundred thousand dots form one long segment and fifty thousand lone percent signs stay as
  // written, so parsing succeeds.
  const std::string many_dots = "http://a/" + std::string(100000, '.') + "/" + std::string(50000, '%');
  EXPECT_TRUE(tk::Url::parse(many_dots).ok());
  std::string climbing = "http://a";
  for (int i = 0; i < 100000; ++i) climbing += "/..";
  // A hundred thousand "/.." segments climb past the root, which stays, leaving the origin
  // followed by "/".
  EXPECT_EQ(tk::Url::parse(climbing)->str(), "http://a/");
  EXPECT_FALSE(tk::Url::parse("http://[" + std::string(100000, ':') + "]/").ok());
  EXPECT_FALSE(tk::Url::parse("http://" + std::string(100000, '@')).ok());
  EXPECT_TRUE(tk::Url::parse(std::string(70000, 'a') + ":" + std::string(70000, '\xff')).ok());
  // International names: a million labels, or a few thousand before a long
  // tail, are refused in one pass; characters mapped to nothing cost no more.
  using tk::testing::repeated;
  // Every name here maps to far more than 2048 bytes, the limit the international rows set; e.g.
  // each "é." label maps to the 8 bytes "xn--9ca.", so a million labels come to about 8 MB.
  EXPECT_FALSE(tk::Url::parse("https://" + repeated("\xc3\xa9.", 1000000) + "x/").ok());
  EXPECT_FALSE(tk::Url::parse("https://" + repeated("\xc3\xa9.", 2000) + std::string(4000000, 'a') + "/").ok());
  EXPECT_FALSE(tk::Url::parse("https://" + repeated("xn--zca.", 1000000) + "x/").ok());
  // The repeated character is the one the many_characters_mapped_to_nothing row maps to nothing,
  // so a million copies vanish and only the plain name is left as the host.
  EXPECT_EQ(tk::Url::parse("https://" + repeated("\xc2\xad", 1000000) + "a.lumivane.example/")->host(),
            "a.lumivane.example");
}

// decoded holds raw bytes, which may include a NUL or the UTF-8 bytes of the replacement
// character.
struct FormCase {
  const char* name;
  std::string input;
  std::string decoded;
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeFormValue : public ::testing::TestWithParam<FormCase> {};

// Going by the table, "+" becomes a space and %XX becomes a byte, then ill-formed UTF-8 is
// replaced: a truncated sequence gives one U+FFFD, while overlong forms, surrogates and values
// past U+10FFFF give one per byte.
TEST_P(DecodeFormValue, decodes_as_form_data_is_decoded) { EXPECT_EQ(tk::decode_form_value(GetParam().input), GetParam().decoded); }

// The UTF-8 bytes of U+FFFD, joined once for each character the decoder replaces.
const std::string kFFFD = "\xEF\xBF\xBD";

// encoded_plus shows that "+" is turned into a space only where it is written literally, so %2B
// decodes to a plain "+".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFormValue,
    ::testing::Values(FormCase{"plus_and_escapes", "a+b%20c", "a b c"}, FormCase{"utf8", "%C3%A9t%C3%A9", "été"},
                      FormCase{"lower_case_hex", "%c3%a9", "é"}, FormCase{"lone_percent", "100%", "100%"},
                      FormCase{"percent_without_hex", "%zz%4", "%zz%4"}, FormCase{"percent_then_one_hex", "%4", "%4"},
                      FormCase{"encoded_plus", "%2B", "+"}, FormCase{"nul_byte", "%00", std::string(1, '\0')},
                      FormCase{"invalid_byte", "%ff", kFFFD},
                      FormCase{"two_invalid_bytes_two_characters", "%FF%FF", kFFFD + kFFFD},
                      FormCase{"truncated_sequence_one_character", "%E2%82", kFFFD},
                      FormCase{"truncated_sequence_then_ascii", "%E2%82A", kFFFD + "A"},
                      FormCase{"truncated_four_byte_sequence", "%F0%9F%92", kFFFD},
                      FormCase{"stray_continuation_bytes", "%80%80", kFFFD + kFFFD},
                      FormCase{"overlong_encoding", "%C0%AF", kFFFD + kFFFD},
                      FormCase{"overlong_three_bytes", "%E0%80%AF", kFFFD + kFFFD + kFFFD},
                      FormCase{"surrogate", "%ED%A0%80", kFFFD + kFFFD + kFFFD},
                      FormCase{"beyond_unicode", "%F4%90%80%80", kFFFD + kFFFD + kFFFD + kFFFD},
                      FormCase{"valid_four_bytes", "%F0%9F%92%A9", "\xF0\x9F\x92\xA9"},
                      FormCase{"raw_invalid_bytes", "\xE2\x82\xFF", kFFFD + kFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
