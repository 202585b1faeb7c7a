// Host parsing as the engine does it (WHATWG URL rules): IPv6 in brackets,
// opaque hosts for other schemes, and for special schemes a domain mapped to
// ASCII by UTS #46 (ICU, as the engine maps it) and read as IPv4 when it ends
// in a number.

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "url_parts.hpp"

namespace tk::url_parts {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_punycode_label(std::string_view s) {
  const auto labels = split_dots(s);
  return std::any_of(labels.begin(), labels.end(), starts_with_xn);
}

// UTS #46 as the engine sets it up: non-transitional, with the bidi and
// joiner checks. The mapper is immutable once open and shared by all threads.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// The engine maps into a buffer of this many code units and refuses a name
// whose mapped form does not fit (plain ASCII names are never mapped).
constexpr std::size_t kMappedNameCapacity = 2048;

// Counts the code points written to it and keeps none of them.
class CodePointCounter : public icu::ByteSink {
 public:
  void Append(const char* bytes, std::int32_t n) override {
    for (std::int32_t i = 0; i < n; ++i) count += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
  }
  std::size_t count = 0;
};

// True when the name, once mapped, has more code points than the engine's
// buffer holds: each one gives at least one character of the ASCII form, so
// such a name is refused. Counted in one pass, because ICU re-inserts each
// punycode label into the rest of the name and a page could hand it
// thousands of labels ahead of a long tail.
bool maps_past_the_engine_buffer(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* mapping = icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
  if (U_FAILURE(status) || mapping == nullptr) return true;
  CodePointCounter counter;
  mapping->normalizeUTF8(0, icu::StringPiece(domain.data(), static_cast<std::int32_t>(domain.size())), counter,
                         nullptr, status);
  return U_FAILURE(status) || counter.count > kMappedNameCapacity;
}

// Checks that the URL rules leave off (DNS lengths, CheckHyphens): their
// errors do not refuse a host.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Checked before ICU sees the text, so that a NUL never reaches it.
  for (char c : domain) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return make_error("forbidden character in host");
  }
  std::string out;
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    out = domain;
    for (char& c : out) c = ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return make_error("international domain names unavailable");
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        maps_past_the_engine_buffer(domain)) {
      return make_error("international domain name too long");
    }
    out.resize(kMappedNameCapacity);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                       out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0) {
      return make_error("invalid international domain name");
    }
    out.resize(static_cast<std::size_t>(length));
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
