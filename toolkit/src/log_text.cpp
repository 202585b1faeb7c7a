#include <algorithm>

#include "toolkit/log.hpp"
#include "utf8.hpp"

namespace tk::log {

namespace {

// The scalar value of a well-formed sequence.
char32_t scalar(std::string_view sequence) {
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return b0;
  char32_t value = b0 & (0x7F >> sequence.size());
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    value = (value << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  }
  return value;
}

// Characters that end a line for some reader (C0, DEL, C1 with NEL, the line
// and paragraph separators) or reorder what follows them on screen (the
// bidirectional marks, embeddings, overrides and isolates): either would let
// a page's text pass for something the program wrote.
bool is_replaced(std::string_view sequence) {
  const char32_t c = scalar(sequence);
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string untrusted(std::string_view text) {
  constexpr std::size_t max_bytes = kUntrustedMax;
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    bool complete = false;
    const std::size_t n = utf8::subpart(text, i, complete);
    // An ill-formed byte is one "?" each.
    std::string_view piece = complete ? text.substr(i, n) : std::string_view("?");
    if (complete && is_replaced(piece)) piece = "?";
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += complete ? n : 1;
  }
  if (i < text.size()) out += "…";
  return out;
}

}  // namespace tk::log
