/*
 * Parses absolute URLs that have no base and writes their serialised text. Url::parse refuses NUL
 * bytes, trims leading and trailing bytes up to 0x20, drops tabs and line breaks, replaces
 * ill-formed UTF-8 and then hands the text to UrlParser. UrlParser::run reads the scheme, then
 * takes one of the file, special-authority, "//" authority, slash-path or opaque-path routes, and
 * then reads the query and fragment, all by moving a single cursor, pos_, through the input. The
 * path is gathered in segments_, and serialise writes every part into the Url. Each component is
 * percent-encoded with its own encode set, and hosts go to url_parts::parse_host.
 */
#include "toolkit/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "url_parts.hpp"
#include "utf8.hpp"

namespace tk {

namespace url_parts {

namespace {

// Appended by well_formed_utf8 once for each incomplete subpart it meets.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Every byte up to 0x1F and every byte above 0x7E, DEL and all non-ASCII bytes included, is
// encoded whatever the set. The sets build on each other: SpecialQuery and Path add to Query, and
// Userinfo adds to Path. Fragment stands apart, so '#' is encoded in a query but kept in a
// fragment.
bool in_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a set value the switch does not list; such a byte is encoded.
  return true;
}

}  // namespace

// Appends to out instead of replacing it, using upper-case hex. Byte 0xC3 becomes "%C3", and a
// space in a path becomes "%20".
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Walks the input by the lengths utf8::subpart returns. Complete subparts are copied unchanged,
// and each incomplete one is replaced by a single kReplacement.
std::string well_formed_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete = false;
    const std::size_t n = utf8::subpart(bytes, i, complete);
    if (complete) {
      out.append(bytes.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

// Makes the same walk as well_formed_utf8 but returns false at the first incomplete subpart; empty
// input gives true.
bool is_well_formed_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool complete = false;
    i += utf8::subpart(bytes, i, complete);
    if (!complete) return false;
  }
  return true;
}

}  // namespace url_parts

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Both "C:" and "c|" count as drive letters; only the colon form is normalised.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalised_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// Only a is lower-cased, so b must already be lower case, as the "%2e" literals below are. With
// that, "%2E" matches.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
// Percent-encoded dots count too. Segments are compared after encoding, which leaves '%' as it is,
// so ".%2E" is a double dot.
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

using url_parts::EncodeSet;

}  // namespace

namespace detail {

// The parser of one absolute URL (no base), after the input's clean-up.
class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  // special_ must be set right after the scheme, because separator_at and the stop sets of
  // find_any depend on it. The slash-path and opaque routes cannot fail, so rest stays a success
  // for them.
  Result<Url> run(Url& u) {
    if (auto s = scheme(u); !s) return s.error();
    special_ = is_special_scheme(u.scheme_);
    Status rest;
    if (u.scheme_ == "file") {
      rest = file(u);
    } else if (special_) {
      // Any number of slashes or backslashes, even none, lead to the authority.
      while (at('/') || at('\\')) ++pos_;
      rest = authority_then_path(u);
    } else if (at('/') && pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') {
      pos_ += 2;
      rest = authority_then_path(u);
    } else if (at('/')) {
      ++pos_;
      path(u);
    } else {
      opaque_path(u);
    }
    if (!rest) return rest.error();
    query_and_fragment(u);
    serialise(u);
    return u;
  }

 private:
  // Returns false past the end, so loops built on it stop there.
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool separator_at() const { return at('/') || (special_ && at('\\')); }

  Status scheme(Url& u) {
    if (in_.empty() || !is_ascii_alpha(in_[0])) return make_error("URL without a scheme");
    std::size_t i = 1;
    while (i < in_.size() && (is_ascii_alpha(in_[i]) || is_ascii_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' ||
                              in_[i] == '.')) {
      ++i;
    }
    if (i == in_.size() || in_[i] != ':') return make_error("URL without a scheme");
    u.scheme_ = in_.substr(0, i);
    for (char& c : u.scheme_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    pos_ = i + 1;
    return {};
  }

  // Returns the input's length when no stop is found, so substr(pos_, end - pos_) then takes the
  // rest.
  std::size_t find_any(std::string_view stops) const {
    const std::size_t end = in_.find_first_of(stops, pos_);
    return end == std::string::npos ? in_.size() : end;
  }

  // The authority ends at the first path, query or fragment stop, and pos_ is left there for the
  // path. Example: "u:p@q@host:8080" gives user "u", password "p@q" encoded to "p%40q" because '@'
  // is in the Userinfo set, and host "host".
  Status authority_then_path(Url& u) {
    const std::size_t end = find_any(special_ ? "/\\?#" : "/?#");
    std::string_view authority = std::string_view(in_).substr(pos_, end - pos_);
    pos_ = end;
    // User info runs to the last "@"; earlier ones belong to it.
    if (const auto last_at = authority.rfind('@'); last_at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, last_at);
      const auto colon = info.find(':');
      url_parts::percent_encode(u.user_, info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        url_parts::percent_encode(u.password_, info.substr(colon + 1), EncodeSet::Userinfo);
      }
      authority.remove_prefix(last_at + 1);
      if (authority.empty()) return make_error("URL without host");
    }
    // The port's colon is the first one outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // In "[::1]:80" the colons inside the brackets are skipped, so the port colon is found at
    // index 5.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) return make_error("URL without host");
    auto host = url_parts::parse_host(host_text, special_);
    if (!host) return host.error();
    u.host_ = std::move(*host);
    if (colon != std::string_view::npos) {
      if (auto p = port(u, authority.substr(colon + 1)); !p) return p;
    }
    path_start(u);
    return {};
  }

  Status port(Url& u, std::string_view text) {
    std::uint32_t value = 0;
    for (char c : text) {
      if (!is_ascii_digit(c)) return make_error("invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return make_error("port out of range");
    }
    if (!text.empty() && default_port_for_scheme(u.scheme_) != value) u.port_ = static_cast<std::uint16_t>(value);
    return {};
  }

  void path_start(Url& u) {
    if (special_) {
      if (separator_at()) ++pos_;
      path(u);
    } else if (pos_ < in_.size() && !at('?') && !at('#')) {
      if (at('/')) ++pos_;
      path(u);
    }
  }

  Status file(Url& u) {
    u.host_ = std::string();
    if (!separator_at()) {
      path(u);
      return {};
    }
    ++pos_;
    if (!separator_at()) {
      path(u);
      return {};
    }
    ++pos_;
    const std::size_t end = find_any("/\\?#");
    const std::string_view buffer = std::string_view(in_).substr(pos_, end - pos_);
    // "file://C:/x" names a drive, not a host: it is read as the path.
    if (is_drive_letter(buffer)) {
      path(u);
      return {};
    }
    if (!buffer.empty()) {
      auto host = url_parts::parse_host(buffer, true);
      if (!host) return host.error();
      u.host_ = *host == "localhost" ? std::string() : std::move(*host);
    }
    pos_ = end;
    path_start(u);
    return {};
  }

  // Segments up to the query or fragment, dot segments resolved as they come.
  void path(Url& u) {
    // Trace of "a/b/..": "a" and "b" are pushed, then ".." pops "b" and, being last, adds an empty
    // segment, giving "/a/". A ".." never pops the lone normalised drive letter of a file URL, and
    // it does nothing to an empty list.
    for (;;) {
      const std::size_t end = find_any(special_ ? "/\\?#" : "/?#");
      std::string segment;
      url_parts::percent_encode(segment, std::string_view(in_).substr(pos_, end - pos_), EncodeSet::Path);
      pos_ = end;
      const bool more = separator_at();
      if (is_double_dot(segment)) {
        if (!(u.scheme_ == "file" && segments_.size() == 1 && is_normalised_drive_letter(segments_[0])) &&
            !segments_.empty()) {
          segments_.pop_back();
        }
        if (!more) segments_.emplace_back();
      } else if (is_single_dot(segment)) {
        if (!more) segments_.emplace_back();
      } else {
        // "C|" becomes "C:" only as the first segment of a file path.
        if (u.scheme_ == "file" && segments_.empty() && is_drive_letter(segment)) segment[1] = ':';
        segments_.push_back(std::move(segment));
      }
      if (!more) break;
      // Steps over the separator. A separator at the very end therefore yields a last empty
      // segment, as in "/a/".
      ++pos_;
    }
  }

  // opaque_ tells serialise not to rebuild path_ from segments_. Only C0 controls and non-ASCII
  // bytes are encoded here. "foo:bar ?q" gives path "bar%20".
  void opaque_path(Url& u) {
    opaque_ = true;
    const std::size_t end = find_any("?#");
    std::string_view text = std::string_view(in_).substr(pos_, end - pos_);
    pos_ = end;
    // A space just before the query or fragment is encoded, so that it
    // survives a later removal of what follows.
    const bool space_before_more = end < in_.size() && !text.empty() && text.back() == ' ';
    if (space_before_more) text.remove_suffix(1);
    url_parts::percent_encode(u.path_, text, EncodeSet::C0Control);
    if (space_before_more) u.path_ += "%20";
  }

  // An empty query or fragment is still stored as present, so "x:y?" keeps its "?". The query runs
  // to the first '#' and the fragment to the end; special schemes also encode the apostrophe in
  // the query.
  void query_and_fragment(Url& u) {
    if (at('?')) {
      ++pos_;
      const std::size_t end = find_any("#");
      u.query_.emplace();
      url_parts::percent_encode(*u.query_, std::string_view(in_).substr(pos_, end - pos_),
                                special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
      pos_ = end;
    }
    if (at('#')) {
      ++pos_;
      u.fragment_.emplace();
      url_parts::percent_encode(*u.fragment_, std::string_view(in_).substr(pos_), EncodeSet::Fragment);
      pos_ = in_.size();
    }
  }

  // For an opaque path, path_ already holds the text. The user part and '@' appear only when the
  // user or password is non-empty, and the password with its colon only when the password is
  // non-empty. A port was stored only when it differs from the default.
  void serialise(Url& u) {
    if (!opaque_) {
      for (const auto& s : segments_) {
        u.path_ += '/';
        u.path_ += s;
      }
    }
    std::string out = u.scheme_ + ":";
    if (u.host_) {
      out += "//";
      if (!u.user_.empty() || !u.password_.empty()) {
        out += u.user_;
        if (!u.password_.empty()) {
          out += ':';
          out += u.password_;
        }
        out += "@";
      }
      out += *u.host_;
      if (u.port_) {
        out += ':';
        out += std::to_string(*u.port_);
      }
    } else if (!opaque_ && segments_.size() > 1 && segments_[0].empty()) {
      // Without it, "//" would read as the start of a host.
      out += "/.";
    }
    out += u.path_;
    if (u.query_) {
      out += '?';
      out += *u.query_;
    }
    if (u.fragment_) {
      out += '#';
      out += *u.fragment_;
    }
    u.text_ = std::move(out);
  }

  // The cleaned input. Each component reads a view of it from pos_, so it must not change during a
  // parse.
  std::string in_;
  // The cursor. Each step moves it past what it reads, and query_and_fragment expects it at a '?',
  // a '#' or the end.
  std::size_t pos_ = 0;
  bool special_ = false;
  bool opaque_ = false;
  // Built by path and joined by serialise; dot segments pop from it as they are met.
  std::vector<std::string> segments_;
};

}  // namespace detail

// Used by port to drop default ports and by port_or_default; "file" and all other schemes have no
// default.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" counts as special even though it has no default port.
bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port_for_scheme(scheme_);
}

Result<Url> Url::parse(std::string_view text) {
  // The engine would read past a NUL where C strings stop: no such text is judged.
  if (text.find('\0') != std::string_view::npos) return make_error("URL holds a NUL byte");
  // Leading and trailing C0 controls and spaces are no part of a URL; tabs
  // and line breaks are dropped wherever they are.
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (char c : text.substr(begin, end - begin)) {
    // A tab inside "http" is removed here, so the scheme still reads as "http".
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  // Text made only of spaces and controls ends up empty here and is refused.
  if (input.empty()) return make_error("empty URL");
  Url u;
  // The input is made well formed before parsing, so the parser meets only complete subparts or
  // kReplacement. Their bytes are then percent-encoded as non-ASCII.
  return detail::UrlParser(url_parts::well_formed_utf8(input)).run(u);
}

// '+' becomes a space and a valid %XX escape becomes its byte, while a '%' without two hex digits
// after it stays as it is. The bytes are then made well-formed UTF-8. "a+b%41%zz" gives "a bA%zz".
std::string decode_form_value(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return url_parts::well_formed_utf8(bytes);
}

}  // namespace tk
