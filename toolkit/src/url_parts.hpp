#pragma once

// Internal: the pieces of the URL parser (WHATWG URL rules, UTF-8 only).

#include <string>
#include <string_view>

#include "toolkit/result.hpp"

namespace tk::url_parts {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, each a superset of the one before it except
// Fragment and SpecialQuery, which add to C0Control and Query.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `bytes` to `out`, every byte of the set written as %XX. A "%"
// is in no set: one not followed by two hex digits stays as written.
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set);

// The bytes of the text with every "%XX" of two hex digits decoded; any
// other "%" stays as written.
std::string percent_decode(std::string_view text);

// The bytes with every ill-formed UTF-8 sequence replaced by one U+FFFD
// per maximal subpart (Unicode's recommended practice, as decoders do):
// "\xE2\x82" is one replacement character, "\xFF\xFF" two.
std::string well_formed_utf8(std::string_view bytes);
bool is_well_formed_utf8(std::string_view bytes);

// A URL's host as the parser serialises it: a domain (special schemes: in
// ASCII, lower case), an IPv4 address dotted, an IPv6 address compressed in
// brackets, or an opaque host (other schemes) percent-encoded as written.
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace tk::url_parts
