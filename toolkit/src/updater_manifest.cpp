// The update manifest: {"version", "notes"?, "published"?, "packages": {target: {"url", "signature"}}}.
// Its text is outside input: nothing here may recurse or loop once per
// character of it on the stack.

#include <string_view>

#include "json_depth.hpp"
#include "toolkit/log.hpp"
#include "updater_session.hpp"

namespace tk {

namespace {

// Far deeper than the manifest's three levels; deeper documents are refused
// before they are ever built.
constexpr std::size_t kMaxDepth = 64;
// The longest date worth reading: 35 characters with nanoseconds and an offset.
constexpr std::size_t kMaxDateLength = 64;

// Absent and JSON null are read alike: a required member then fails, an optional one comes back as
// an empty string. An optional member given as "" therefore looks the same as a missing one. A
// present member that is not a string fails even when it is optional.
Result<std::string> string_member(const nlohmann::json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return make_error(std::string("the manifest has no \"") + name + "\"");
    return std::string();
  }
  if (!it->is_string()) return make_error(std::string("the manifest's \"") + name + "\" is not text");
  return it->get<std::string>();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The month must be 1 to 12, which the caller checks first; only February varies. Example: 1900
// divides by 100 but not by 400, so it gets 28 days, while 2000 divides by 400 and gets 29.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// An RFC 3339 date-time ("2026-12-01T10:00:00Z", "…T10:00:00.5+02:00"; a
// space may stand for the "T"), read left to right.
bool is_rfc3339(std::string_view text) {
  // The length cap comes first, so every later scan is bounded by it, the fraction digits
  // included.
  if (text.size() > kMaxDateLength) return false;
  std::size_t i = 0;
  // Reads exactly width digits at i into value and moves i past them. It fails before reading when
  // fewer than width characters remain, and since i never passes the end the subtraction cannot
  // wrap.
  auto number = [&](std::size_t width, int& value) {
    if (text.size() - i < width) return false;
    value = 0;
    for (std::size_t end = i + width; i < end; ++i) {
      if (!is_digit(text[i])) return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  auto one_of = [&](std::string_view allowed) {
    if (i >= text.size() || allowed.find(text[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, year) || !one_of("-") || !number(2, month) || !one_of("-") || !number(2, day)) return false;
  // The day is checked against the real length of its month, so "2023-02-29" fails while
  // "2024-02-29" passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (!one_of("Tt ") || !number(2, hour) || !one_of(":") || !number(2, minute) || !one_of(":") ||
      !number(2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  if (one_of(".")) {
    const std::size_t fraction = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // A dot must be followed by at least one digit, so "10:00:00.Z" fails.
    if (i == fraction) return false;
  }
  // After a Z the text must end. Otherwise a numeric offset with a colon is required, so "+0200"
  // or a missing zone is refused.
  if (one_of("Zz")) return i == text.size();
  int offset_hour, offset_minute;
  if (!one_of("+-") || !number(2, offset_hour) || !one_of(":") || !number(2, offset_minute)) return false;
  return offset_hour <= 23 && offset_minute <= 59 && i == text.size();
}

}  // namespace

Result<ManifestEntry> parse_manifest(std::string_view body, const std::string& target) {
  // A parse failure is reported before the depth flag is looked at.
  auto parsed = json_depth::parse_within(body, kMaxDepth);
  if (parsed.value.is_discarded()) return make_error("the manifest is not JSON");
  if (parsed.too_deep) return make_error("the manifest is nested too deeply");
  const nlohmann::json doc = std::move(parsed.value);
  if (!doc.is_object()) return make_error("the manifest is not a JSON object");

  auto version_text = string_member(doc, "version", true);
  if (!version_text) return version_text.error();
  std::string_view v = *version_text;
  // One leading 'v' is dropped before Version::parse, so "v1.2.3" reads as "1.2.3"; the error
  // message quotes the text as it was given.
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto version = Version::parse(v);
  if (!version) return make_error("the manifest's version \"" + log::untrusted(*version_text) + "\" is no semantic version");

  ManifestEntry entry;
  entry.release.version = *version;
  auto notes = string_member(doc, "notes", false);
  if (!notes) return notes.error();
  entry.release.notes = *notes;
  auto published = string_member(doc, "published", false);
  if (!published) return published.error();
  // An empty published value, whether absent or "", leaves release.published unset instead of
  // failing the date check.
  if (!published->empty()) {
    if (!is_rfc3339(*published)) return make_error("the manifest's \"published\" is no RFC 3339 date");
    entry.release.published = *published;
  }

  // "packages" must be an object even when it holds nothing for this target. Version, notes and
  // date are all checked before it, so a failure in any of them refuses the whole manifest.
  auto packages = doc.find("packages");
  if (packages == doc.end() || !packages->is_object()) return make_error("the manifest has no \"packages\" object");
  auto package = packages->find(target);
  // Having no package for the target is not an error: the entry carries only the release, and url
  // and signature stay unset.
  if (package == packages->end()) return entry;
  if (!package->is_object()) return make_error("the manifest's package for " + log::untrusted(target) + " is not an object");
  auto url = string_member(*package, "url", true);
  if (!url) return url.error();
  auto signature = string_member(*package, "signature", true);
  if (!signature) return signature.error();
  entry.url = *url;
  entry.signature = *signature;
  return entry;
}

}  // namespace tk
