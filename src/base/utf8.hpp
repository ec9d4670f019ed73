// Reading UTF-8 one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), its code point in `rune`; 0 when
// the bytes there are no valid sequence (overlong forms, surrogates and values beyond
// U+10FFFF included).
inline std::size_t DecodeRune(std::string_view s, std::size_t i, uint32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t min;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace base
