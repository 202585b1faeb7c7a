#pragma once

// Internal: reading UTF-8 as decoders do (Unicode's table of well-formed
// byte sequences), for text that comes from outside.

#include <cstddef>
#include <string_view>

namespace tk::utf8 {

// Length of the maximal subpart at `i` (i < s.size()): the whole sequence
// when it is well formed (`complete` set), else the longest prefix that
// could have begun one (at least one byte).
inline std::size_t subpart(std::string_view s, std::size_t i, bool& complete) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  complete = true;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    length = 3;
  } else if (b0 == 0xED) {
    length = 3, high = 0x9F;
  } else if (b0 == 0xF0) {
    length = 4, low = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = 4;
  } else if (b0 == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    complete = false;
    return 1;
  }
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
  }
  complete = k == length;
  return k;
}

}  // namespace tk::utf8
