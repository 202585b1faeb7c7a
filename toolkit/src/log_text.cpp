#include <algorithm>

#include "toolkit/log.hpp"
#include "utf8.hpp"

namespace tk::log {

namespace {

bool is_control(std::string_view sequence) {
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // U+0080..U+009F, written C2 80..C2 9F.
  return sequence.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

std::string untrusted(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    bool complete = false;
    const std::size_t n = utf8::subpart(text, i, complete);
    // An ill-formed byte is one "?" each.
    std::string_view piece = complete ? text.substr(i, n) : std::string_view("?");
    if (complete && is_control(piece)) piece = "?";
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += complete ? n : 1;
  }
  if (i < text.size()) out += "…";
  return out;
}

}  // namespace tk::log
