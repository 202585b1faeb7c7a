// Host parsing as the engine does it (WHATWG URL rules): IPv6 in brackets,
// opaque hosts for other schemes, and for special schemes a domain turned
// to ASCII and read as IPv4 when it ends in a number.

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "url_parts.hpp"

namespace tk::url_parts {

namespace {

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 --------------------------------------------------------------------

// Numbers past this are refused whatever their place; it keeps the sums exact.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// One part in decimal, 0x hex or 0-prefixed octal; nothing when it is none.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  unsigned radix = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    radix = 8;
    p.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : p) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kIpv4NumberCap) value = kIpv4NumberCap;
  }
  return value;
}

// True when the last label is a number: such a host is an IPv4 address or
// nothing at all ("foo.1" is refused, not a domain).
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  }
  return false;
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return make_error("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return make_error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return make_error("IPv4 address part out of range");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return make_error("IPv4 address out of range");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// --- IPv6 --------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : -1; };
  const auto invalid = make_error("invalid IPv6 address");
  if (at(i) == ':') {
    if (at(i + 1) != ':') return invalid;
    i += 2;
    compress = ++piece;
  }
  while (at(i) != -1) {
    if (piece == 8) return invalid;
    if (at(i) == ':') {
      if (compress) return invalid;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(i) != -1 && hex_value(static_cast<char>(at(i))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(i))));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // The last 32 bits written as an IPv4 address.
      if (length == 0 || piece > 6) return invalid;
      i -= length;
      int numbers_seen = 0;
      while (at(i) != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(i) != '.' || numbers_seen >= 4) return invalid;
          ++i;
        }
        if (at(i) == -1 || !is_ascii_digit(static_cast<char>(at(i)))) return invalid;
        while (at(i) != -1 && is_ascii_digit(static_cast<char>(at(i)))) {
          const unsigned digit = static_cast<unsigned>(at(i) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return invalid;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return invalid;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (at(i) == -1) return invalid;
    } else if (at(i) != -1) {
      return invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces as "::".
std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; piece.empty() || v != 0; v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  out += "]";
  return out;
}

// --- domains -----------------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool holds_joiner(std::string_view s) {
  // U+200C and U+200D: GLib would drop them, the engine refuses the host.
  return s.find("\xE2\x80\x8C") != std::string_view::npos || s.find("\xE2\x80\x8D") != std::string_view::npos;
}

// A punycode label counts when it decodes to text with something beyond
// ASCII and no control characters, and encodes back to itself.
bool valid_punycode_label(std::string_view label) {
  const std::string text(label);
  GString decoded(g_hostname_to_unicode(text.c_str()));
  if (!decoded) return false;
  const std::string_view d(decoded.get());
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F, written C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < d.size() && static_cast<unsigned char>(d[i + 1]) <= 0x9F) return false;
    beyond_ascii = beyond_ascii || c >= 0x80;
  }
  if (!beyond_ascii) return false;
  GString again(g_hostname_to_ascii(decoded.get()));
  if (!again) return false;
  std::string lowered(again.get());
  for (char& c : lowered) c = ascii_lower(c);
  return lowered == text;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// IDNA's label separators: the full stop and its ideographic, fullwidth and
// halfwidth forms.
std::vector<std::string_view> split_labels(std::string_view s) {
  static constexpr std::array<std::string_view, 3> kOtherStops = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size();) {
    std::size_t stop = i == s.size() || s[i] == '.' ? 1 : 0;
    for (auto other : kOtherStops) {
      if (stop == 0 && s.substr(i).starts_with(other)) stop = other.size();
    }
    if (stop == 0) {
      ++i;
      continue;
    }
    labels.push_back(s.substr(start, i - start));
    i += stop;
    start = i;
  }
  return labels;
}

// A label may not begin with a combining mark (once mapped).
bool begins_with_a_mark(const char* ascii_label) {
  GString text(g_hostname_to_unicode(ascii_label));
  return text && g_utf8_validate(text.get(), -1, nullptr) && *text != '\0' &&
         g_unichar_ismark(g_utf8_get_char(text.get()));
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Checked before GLib sees the text too: it stops at a NUL.
  for (char c : domain) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return make_error("forbidden character in host");
  }
  std::string out;
  if (is_ascii(domain)) {
    out = domain;
  } else {
    if (holds_joiner(domain)) return make_error("invalid international domain name");
    // Label by label, so that empty labels (and a trailing dot) are kept.
    bool first = true;
    for (auto label : split_labels(domain)) {
      if (!first) out += '.';
      first = false;
      if (is_ascii(label)) {
        out += label;
        continue;
      }
      GString converted(g_hostname_to_ascii(std::string(label).c_str()));
      if (!converted || begins_with_a_mark(converted.get())) return make_error("invalid international domain name");
      out += converted.get();
    }
  }
  for (char& c : out) c = ascii_lower(c);
  for (auto label : split_dots(out)) {
    if (starts_with_xn(label) && !valid_punycode_label(label)) return make_error("invalid punycode label");
  }
  if (out.empty()) return make_error("empty host");
  return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return make_error("forbidden character in host");
    }
  }
  std::string out;
  percent_encode(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return make_error("unclosed IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    return serialise_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  if (!is_well_formed_utf8(domain)) return make_error("host is not UTF-8");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return make_error("forbidden character in host");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tk::url_parts
