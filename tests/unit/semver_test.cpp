/*
 * Checks tk::Version on semantic-version text. Parse splits text into numeric parts plus
 * pre-release and build strings and refuses malformed text. compare and the relational operators
 * order versions by precedence, and == tells apart versions that precedence ties.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/semver.hpp"

namespace {

TEST(Version, parses_valid_versions_into_their_parts) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  };
  // Each case must also print back to exactly its text, so only canonical forms appear. The last
  // case holds the largest std::uint64_t, which shows that a part may fill the whole 64-bit range.
  const std::vector<Case> cases = {
      {"1.1.0", 1, 1, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = tk::Version::parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // Rebuilding the text shows that pre and build are kept verbatim, including leading zeros such
    // as "001", which build metadata allows.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Version, refuses_texts_that_are_no_semantic_version) {
  // The refusals cover missing or extra parts, leading zeros in numbers and in numeric pre-release
  // identifiers, empty identifiers or trailing separators, characters other than letters, digits
  // and hyphen, spaces and prefixes, and a major one past the 64-bit maximum.
  for (const char* text : {"", "1", "1.1", "1.1.0.0", "01.1.0", "1.01.0", "1.1.00", "v1.1.0", " 1.1.0", "1.1.0 ",
                           "1.1.0-", "1.1.0+", "1.1.0-01", "1.1.0-alpha..1", "1.1.0+build..1", "1.1.0-al_pha",
                           "1.1.0+b@d", "-1.1.0", "1.-1.0", "1.1.a", "18446744073709551616.0.0", "1..0"}) {
    EXPECT_FALSE(tk::Version::parse(text).ok()) << '"' << text << '"';
  }
}

TEST(Version, orders_by_precedence_with_pre_releases_below_their_release) {
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.1.0",      "1.1.1",        "2.0.0",
      "10.0.0",
  };
  // Every ordered pair is compared, each version with itself included, so list position fixes the
  // sign: compare must return exactly -1, 0 or 1.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = tk::Version::parse(ascending[i]).value();
      auto b = tk::Version::parse(ascending[j]).value();
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(tk::compare(a, b), expected) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a > b, i > j);
    }
  }
}

// These versions differ only in build metadata: compare ties them and neither is less, yet ==
// tells them apart.
TEST(Version, ignores_build_metadata_for_precedence_but_not_for_equality) {
  auto a = tk::Version::parse("1.1.0+a").value();
  auto b = tk::Version::parse("1.1.0+b").value();
  auto plain = tk::Version::parse("1.1.0").value();
  EXPECT_EQ(tk::compare(a, b), 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(plain == tk::Version::parse("1.1.0").value());
}

}  // namespace
