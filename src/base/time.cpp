// RFC 3339 formatting and parsing, local zone offsets and calendar days.
#include "base/time.hpp"

#include <ctime>

#include "base/local_zone.hpp"

namespace base {

using namespace std::chrono;

namespace {

// Two zero-padded digits, so 7 gives "07"; callers pass values from 0 to 99.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// The last four decimal digits, zero padded, so 987 gives "0987".
void append4(std::string& out, int v) {
  out += static_cast<char>('0' + v / 1000 % 10);
  out += static_cast<char>('0' + v / 100 % 10);
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Reads exactly n ASCII digits at pos; false, with out untouched, when the text is too short or
// any byte is not a digit, so no sign or space is taken.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The range checks come before the unsigned casts; ok() then checks the day against the month's
// length, so February 29 passes only in a leap year.
bool validDay(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  return year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d)))
      .ok();
}

}  // namespace

// Seconds east of UTC in force at the whole second holding wall; 0 (read as UTC) when the instant
// cannot be shown locally.
int32_t LocalOffset(SysNanos wall) {
  time_t secs = static_cast<time_t>(floor<seconds>(wall).time_since_epoch().count());
  struct tm tm {};
  int32_t offset = 0;
  if (!localBrokenDown(secs, tm, offset)) return 0;
  return offset;
}

Time InLocal(SysNanos wall) {
  return Time{wall, LocalOffset(wall), std::nullopt};
}

// With the monotonic reading set, Since between two Now results uses the steady clock, so a step
// of the wall clock does not change the measured span.
Time Now() {
  auto mono = steady_clock::now();
  auto wall = time_point_cast<nanoseconds>(system_clock::now());
  Time t = InLocal(wall);
  t.mono = mono;
  return t;
}

Nanos Since(const Time& earlier, const Time& later) {
  if (earlier.mono && later.mono) return duration_cast<Nanos>(*later.mono - *earlier.mono);
  // Like Go's Sub: a difference beyond the range saturates instead of overflowing (a
  // lease file may hold times from distant years).
  int64_t a = later.wall.time_since_epoch().count();
  int64_t b = earlier.wall.time_since_epoch().count();
  int64_t d = 0;
  // The subtraction overflows only when the signs differ: with b negative the true difference lies
  // above the range and saturates to max, otherwise to min.
  if (__builtin_sub_overflow(a, b, &d)) {
    return b < 0 ? Nanos::max() : Nanos::min();
  }
  return Nanos(d);
}

// Shifting wall by the offset gives the local reading; floor to days keeps the time since midnight
// non-negative for instants before 1970. For example, 23:30Z with offset 3600 prints as
// 00:30:00+01:00 on the next day.
void AppendRFC3339(std::string& out, const Time& t) {
  auto local = t.wall + seconds(t.offsetSeconds);
  auto dayPoint = floor<days>(local);
  year_month_day ymd(dayPoint);
  auto sinceMidnight = local - dayPoint;
  auto h = duration_cast<hours>(sinceMidnight);
  auto m = duration_cast<minutes>(sinceMidnight - h);
  auto s = duration_cast<seconds>(sinceMidnight - h - m);
  auto ns = (sinceMidnight - h - m - s).count();

  append4(out, static_cast<int>(ymd.year()));
  out += '-';
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out += '-';
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out += 'T';
  append2(out, static_cast<int>(h.count()));
  out += ':';
  append2(out, static_cast<int>(m.count()));
  out += ':';
  append2(out, static_cast<int>(s.count()));
  // Nine digits are built, then trailing zeros are dropped: 500000000 ns prints ".5" and 1200 ns
  // prints ".0000012".
  if (ns != 0) {
    char frac[10];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0')
      --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.offsetSeconds;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Only hours and minutes are printed, so -19800 gives "-05:30" and leftover seconds of an
    // offset are lost.
    append2(out, off / 3600);
    out += ':';
    append2(out, off / 60 % 60);
  }
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendRFC3339(out, t);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    std::string t = "cannot parse \"";
    t += s;
    t += "\" as RFC 3339 date-time";
    return Fail(std::move(t));
  };
  int yearNum, monthNum, dayNum, h, m, sec;
  // digits checks its own bounds, so the first read is safe before the size test; at least 20
  // bytes leave room for a zone designator after the seconds.
  if (!digits(s, 0, 4, yearNum) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, monthNum) ||
      s[7] != '-' || !digits(s, 8, 2, dayNum) || s[10] != 'T' || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  if (!validDay(yearNum, monthNum, dayNum) || h > 23 || m > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  // A comma is taken like a point. Once scale reaches 0 after nine digits, further digits add
  // nothing, so ".25" gives 250000000 and longer fractions are cut, not rounded.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly ±hh:mm; 'Z' is the only other zone form accepted.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone designator rejects the whole text.
  if (pos != s.size()) return bad();
  sys_days dayPoint{year_month_day(year(yearNum), month(static_cast<unsigned>(monthNum)),
                                   day(static_cast<unsigned>(dayNum)))};
  // Subtracting the offset turns the local reading into UTC: 00:30 at +01:00 becomes 23:30 of the
  // day before.
  auto utcSecs = dayPoint + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  // Instants are kept in signed 64-bit nanoseconds (about 1678 to 2261). A text outside
  // that range is still a valid date-time; its instant is held two days inside the nearest
  // end (room for the zone offset when it is printed) rather than overflowing.
  constexpr auto kFirst = ceil<seconds>(SysNanos::min()) + days(2);
  constexpr auto kLast = floor<seconds>(SysNanos::max()) - days(2);
  if (utcSecs < kFirst) {
    utcSecs = kFirst;
    // Dropping the fraction keeps the lower clamp at a whole second; at the upper end a fraction
    // below one second still fits, since kLast is two days inside the range.
    nanos = 0;
  } else if (utcSecs > kLast) {
    utcSecs = kLast;
  }
  auto wall = time_point_cast<nanoseconds>(utcSecs) + nanoseconds(nanos);
  // The parsed offset is kept, so formatting the result prints the same zone again.
  return Time{wall, offset, std::nullopt};
}

// Cut to the whole second with offset 0, so the text ends in 'Z' and has no fraction.
std::string UTCNowSeconds() {
  Time t{time_point_cast<nanoseconds>(floor<seconds>(system_clock::now())), 0, std::nullopt};
  return FormatRFC3339(t);
}

Date LocalDate(SysNanos t) {
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  int32_t offset = 0;
  localBrokenDown(secs, tm, offset);
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Unset fields stay zero, so this is 00:00:00 local; tm_isdst -1 lets the zone pick summer or
// winter time for that day.
SysSeconds LocalMidnight(Date d) {
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_isdst = -1;
  time_t secs = localMakeTime(tm);
  return SysSeconds(seconds(secs));
}

// Going through sys_days carries across month and year ends, so adding 1 to December 31 gives
// January 1; a negative n counts back.
Date AddDays(Date d, int n) {
  sys_days p{year_month_day(year(d.year), month(static_cast<unsigned>(d.month)),
                            day(static_cast<unsigned>(d.day)))};
  year_month_day r(p + days(n));
  return Date{static_cast<int>(r.year()), static_cast<int>(static_cast<unsigned>(r.month())),
              static_cast<int>(static_cast<unsigned>(r.day()))};
}

Result<Date> ParseDate(std::string_view s) {
  int yearNum, monthNum, dayNum;
  // Exactly ten bytes in the form YYYY-MM-DD; the shape and the day range get separate error
  // texts.
  if (s.size() != 10 || !digits(s, 0, 4, yearNum) || s[4] != '-' || !digits(s, 5, 2, monthNum) ||
      s[7] != '-' || !digits(s, 8, 2, dayNum)) {
    std::string t = "parsing time \"";
    t += s;
    t += "\": expected YYYY-MM-DD";
    return Fail(std::move(t));
  }
  if (!validDay(yearNum, monthNum, dayNum)) {
    std::string t = "parsing time \"";
    t += s;
    t += "\": day out of range";
    return Fail(std::move(t));
  }
  return Date{yearNum, monthNum, dayNum};
}

}  // namespace base
