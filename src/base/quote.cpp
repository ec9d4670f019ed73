// Message quoting.
#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct runeRange {
  uint32_t first, last;
};

// Every code point from U+0080 on that is not printable, in ascending order.
constexpr runeRange kUnprintable[] = {
#include "base/unprintable_ranges.inc"
};

bool isPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  auto it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), r,
                             [](uint32_t v, const runeRange& range) { return v < range.first; });
  return it == std::begin(kUnprintable) || r > std::prev(it)->last;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(v >> shift) & 0xF];
}

// Appends the escape of the character `r` that is not printed as it is.
void appendEscape(std::string& out, uint32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x20 || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// Walks `s` rune by rune. `shown(out, r)` appends the character's own form for a valid
// character and returns true, or returns false to have it escaped; a byte that starts
// no valid UTF-8 sequence is shown as \xNN.
template <class Shown>
void appendWithEscapes(std::string& out, std::string_view s, Shown shown) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (!shown(out, r, s.substr(i, n))) appendEscape(out, r);
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendWithEscapes(out, s, [](std::string& o, uint32_t r, std::string_view bytes) {
    if (r == '"' || r == '\\') {
      o += '\\';
      o += static_cast<char>(r);
      return true;
    }
    if (!isPrintable(r)) return false;
    o += bytes;
    return true;
  });
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendWithEscapes(out, s, [](std::string& o, uint32_t r, std::string_view bytes) {
    bool control = (r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7f && r <= 0x9f);
    if (control) return false;
    o += bytes;
    return true;
  });
  return out;
}

}  // namespace base
