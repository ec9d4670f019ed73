// Duration parsing and printing.
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace base {

namespace {

// Builds the error for a malformed duration; the message quotes the whole original text, sign
// included, not just the segment that failed.
Error invalid(std::string_view text) {
  std::string t = "time: invalid duration \"";
  t += text;
  t += '"';
  return Error::New(std::move(t));
}

// Writes v/10^prec with trailing zeros of the fraction dropped into the buffer end.
// Returns the new start index.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Works from the least significant digit up, so `print` stays false until the first nonzero
  // digit and trailing zeros are dropped. When it returns, `v` holds only the integer part. For
  // example, v=1500000 and prec=6 writes "5", then ".", and leaves v=1, which gives "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // The dot is written only if some fraction digit was, so a whole value like 2000000 ns prints as
  // "2ms".
  if (print) buf[--w] = '.';
  return w;
}

// Writes digits right to left, ending just before index `w`. A zero value still writes one '0',
// which keeps forms like "1m0s".
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Splits into whole seconds and remainder before converting, so a large count keeps its sub-second
// part instead of rounding the full count into one double. Both parts truncate toward zero, so
// -1.5s gives -1 + -0.5.
double Seconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(rem) / 1e9;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The string is built backwards from the end of the buffer. The longest result, for the most
  // negative count, is 25 characters.
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negates as -(n+1)+1 in unsigned arithmetic, so the most negative int64 gives 2^63 instead of
  // overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Under a second: one unit with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Reserves the slot for the unit letter; the µ branch takes one more byte below it.
    --w;
    if (u == 0) {
      // Zero returns before the sign is added, so it never prints as "-0s".
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For one second or more, the nine-digit fraction belongs to seconds. For example, 90500000000
    // ns gives ".5", then u=90 gives 30s and 1m, so the result is "1m30.5s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Minutes and hours appear only when their whole count is nonzero. Hours are not reduced
    // modulo anything.
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Parses each number-and-unit segment into nanoseconds and sums them in an unsigned total. Every
// step is checked against the int64 maximum, so the sign can be applied only at the end.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, needs no unit. Any other value needs a unit on every
  // segment.
  if (s == "0") return std::chrono::nanoseconds(0);
  // An empty string or a lone sign is rejected here.
  if (s.empty()) return Fail(invalid(orig));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(invalid(orig));
    size_t i = 0;
    bool pre = false, post = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checks before multiplying, so that v*10+digit stays at or below kMax. The scan still
      // consumes the remaining digits, and the overflow is rejected only afterwards.
      if (v > (kMax - static_cast<uint64_t>(s[i] - '0')) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      pre = true;
    }
    if (overflow) return Fail(invalid(orig));
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond the capacity of `f` are consumed but ignored, which keeps `f` and
        // `scale` consistent with each other.
        if (f <= (kMax - 9) / 10) {
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    // ".5" and "5." are accepted, but a lone "." is not.
    if (!pre && !post) return Fail(invalid(orig));
    s.remove_prefix(i);
    size_t u = 0;
    // The unit is every character up to the next digit or dot. In "1h30m", the unit after "1" is
    // "h".
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9'))
      ++u;
    // A segment with nothing after its number, such as "10" or the last part of "1h30", fails
    // here.
    if (u == 0) {
      std::string t = "time: missing unit in duration \"";
      t += orig;
      t += '"';
      return Fail(std::move(t));
    }
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    // Micro (1000 ns) has three accepted spellings.
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000ULL;
    else if (unitText == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unitText == "h")
      unit = 3600ULL * 1000000000ULL;
    else {
      std::string t = "time: unknown unit \"";
      t += unitText;
      t += "\" in duration \"";
      t += orig;
      t += '"';
      return Fail(std::move(t));
    }
    // Checks that v*unit stays at or below kMax before multiplying.
    if (v > kMax / unit) return Fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // Adds the fraction f/scale of one unit, computed in double and truncated. For "2.5m": v=2
      // becomes 120000000000, then adds 5*(60000000000/10)=30000000000, giving 150000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Fail(invalid(orig));
    }
    total += v;
    // Both addends are at most kMax, so the sum cannot wrap in uint64 before this check.
    if (total > kMax) return Fail(invalid(orig));
  }
  int64_t r = static_cast<int64_t>(total);
  // Since r is at most the int64 maximum, -r never overflows, but the most negative value cannot
  // be parsed.
  return std::chrono::nanoseconds(neg ? -r : r);
}

}  // namespace base
