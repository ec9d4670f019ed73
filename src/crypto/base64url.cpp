/*
 * Encodes bytes as base64, in the standard or the URL-safe alphabet, and decodes them strictly.
 * One shared encoder packs each three bytes into 24 bits and emits four symbols; the two public
 * encoders differ only in alphabet and in whether '=' padding follows. Each decoder builds a
 * 256-entry lookup table from its alphabet once and hands plain symbols to one shared decoder. The
 * URL-safe decoder passes its text straight through, so any '=' or white space counts as an
 * invalid character. The standard decoder first drops white space and trailing '=' and checks how
 * many there are and where they stand. The shared decoder rejects impossible lengths and nonzero
 * leftover bits, so each byte string has exactly one accepted encoding.
 */
#include "crypto/base64url.hpp"

#include <array>
#include <cstdint>

namespace crypto {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves room for the padded length even when no padding is written; for example 5 bytes
  // reserve (7 / 3) * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // Here rest is 0, 1 or 2. One byte left gives two symbols and two '=', two bytes give three
  // symbols and one '='; for example "ab" encodes as "YWI=" in the standard form and "YWI" in the
  // URL-safe one.
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::array<int, 256> Table(std::string_view alphabet) {
  std::array<int, 256> t{};
  // -1 marks every byte outside the alphabet, which DecodeSymbols rejects as an invalid character.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[std::uint8_t(alphabet[i])] = int(i);
  return t;
}

// Decodes symbols only (no padding, no spaces); the unused low bits of the last symbol
// must be zero so that every text has one reading.
base::Result<std::string> DecodeSymbols(std::string_view text, const std::array<int, 256>& t) {
  // A length of 1 modulo 4 leaves 6 bits, which is less than one whole byte, so no encoder
  // produces it.
  if (text.size() % 4 == 1) return base::Fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = t[std::uint8_t(c)];
    if (v < 0) return base::Fail("invalid base64 character");
    // Older bits shift off the top of the 32-bit value without harm, because at most bits + 8 low
    // bits (always under 14) are ever read back.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // For example 22 symbols are 132 bits: 16 bytes come out and 4 bits are left over, and those 4
  // bits must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Fail("invalid base64 padding bits");
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  return Encode(bytes, kUrl, false);
}

base::Result<std::string> Base64UrlDecode(std::string_view text) {
  // The table is built on first use; initialising a function-local static is thread-safe in C++.
  static const std::array<int, 256> table = Table(kUrl);
  return DecodeSymbols(text, table);
}

std::string Base64Encode(std::string_view bytes) {
  return Encode(bytes, kStd, true);
}

base::Result<std::string> Base64Decode(std::string_view text) {
  static const std::array<int, 256> table = Table(kStd);
  std::string symbols;
  symbols.reserve(text.size());
  std::size_t padding = 0;
  for (char c : text) {
    // White space is skipped anywhere, even between or after the '=' signs, so PEM line breaks do
    // no harm.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // Any symbol after an '=' fails, so padding can only stand at the end.
    if (padding > 0) return base::Fail("invalid base64 padding");
    symbols += c;
  }
  // Unpadded text is accepted; padded text must total a multiple of 4. For example "QQ==" gives 2
  // symbols plus 2 '=' (passes), while "QQ=" gives 3 (fails).
  if (padding > 2 || (padding > 0 && (symbols.size() + padding) % 4 != 0)) {
    return base::Fail("invalid base64 padding");
  }
  return DecodeSymbols(symbols, table);
}

}  // namespace crypto
