// Points in time with their zone offset (RFC 3339 text with up to nine fractional
// digits), a monotonic reading for ages, and local calendar days in the server's zone
// (the TZ environment variable is honoured).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Nanos = std::chrono::nanoseconds;
using SysNanos = std::chrono::sys_time<Nanos>;
using MonoTime = std::chrono::steady_clock::time_point;
// Whole seconds reach far beyond the nanosecond range (year 9999 and later).
using SysSeconds = std::chrono::sys_seconds;

struct Time {
  SysNanos wall{};                 // the instant
  int32_t offsetSeconds = 0;       // the zone offset it is written with
  std::optional<MonoTime> mono{};  // set for readings taken in this run

  int64_t UnixNanos() const { return wall.time_since_epoch().count(); }
  friend bool operator==(const Time& a, const Time& b) {
    return a.wall == b.wall && a.offsetSeconds == b.offsetSeconds;
  }
};

// The current instant in the local zone, with a monotonic reading.
Time Now();
// An instant shown in the local zone (offset looked up for that instant).
Time InLocal(SysNanos wall);
// The local zone's offset from UTC at `wall`, in seconds.
int32_t LocalOffset(SysNanos wall);

// Elapsed time from `earlier` to `later`: on the monotonic readings when both have
// one, else on wall time.
Nanos Since(const Time& earlier, const Time& later);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z" for offset 0.
std::string FormatRFC3339(const Time& t);
void AppendRFC3339(std::string& out, const Time& t);
// Parses an RFC 3339 date-time: fraction optional, "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);
// The current time in UTC with whole seconds, as clients send it ("2025-06-30T10:00:00Z").
std::string UTCNowSeconds();

struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  friend bool operator==(const Date&, const Date&) = default;
};

// The calendar date of `t` in the local zone.
Date LocalDate(SysNanos t);
// The local midnight at the start of `d`.
SysSeconds LocalMidnight(Date d);
// `d` moved by `days` calendar days.
Date AddDays(Date d, int days);
// Reads exactly YYYY-MM-DD naming a day that exists.
Result<Date> ParseDate(std::string_view text);

}  // namespace base
