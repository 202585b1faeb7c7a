/*
 * Parses semantic-version strings into Version, prints them back and orders them. parse cuts off
 * the build metadata after the first '+', then the pre-release after the first '-', and requires
 * exactly three numeric core parts. compare ranks by major, minor and patch, then by pre-release
 * identifiers. It never looks at build metadata, so versions that differ only in build compare
 * equal.
 */
#include "toolkit/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Always returns at least one part, and empty parts are kept: "1..2" gives "1", "" and "2", and ""
// gives one empty part. Callers reject those empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A numeric core part: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // from_chars fails with result_out_of_range on digit strings past the uint64 maximum, which also
  // yields nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The build metadata passes false because its numeric identifiers may keep leading zeros, as in
// "+007".
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers compare numerically (by length first: no leading zeros)
// and rank below alphanumeric ones, which compare in ASCII order.
int compare_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Comparing length first works only because pre-release numbers were checked for leading
    // zeros: "9" beats "10" on length before any character is compared.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // A numeric identifier ranks below an alphanumeric one, so "1" comes before "alpha".
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto invalid = [&] { return make_error("invalid semantic version: \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  std::string_view build;
  // '+' is split off first so that a '-' in build metadata is not taken for the pre-release
  // marker: "1.0.0+build-7" has build "build-7" and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(build, false)) return invalid();
  }
  std::string_view pre;
  bool has_pre = false;
  // Later dashes stay inside the pre-release: "1.0.0-rc-1" gives pre "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
    if (!valid_identifiers(pre, true)) return invalid();
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return invalid();
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return invalid();
  Version v;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare(const Version& a, const Version& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  // A pre-release ranks below the release it leads to.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  // When one list is a prefix of the other, the longer one ranks higher: "alpha" comes before
  // "alpha.1".
  auto ai = split_dots(a.pre), bi = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(ai.size(), bi.size()); ++i) {
    if (int c = compare_identifier(ai[i], bi[i])) return c;
  }
  return compare_numbers(ai.size(), bi.size());
}

}  // namespace tk
