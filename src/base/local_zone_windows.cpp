// Local time on Windows. localtime_s has no zone offset field, so the offset is the
// local reading taken as UTC (_mkgmtime) minus the instant itself. The C library
// stops at the year 3000; later instants (licenses may run to 9999-12-31) are moved
// back by whole 400-year Gregorian cycles, which repeat weekdays and leap days
// exactly, and the zone rules of Windows do not depend on the year.
#include <ctime>

#include "base/local_zone.hpp"

namespace base {

namespace {

constexpr std::time_t kCycleSeconds = 146097LL * 86400;  // 400 Gregorian years
constexpr int kCycleYears = 400;
constexpr std::time_t kLastSupported = 32503680000LL - 2 * 86400;  // late 2999, UTC
constexpr int kLastSupportedYear = 2999 - 1900;                    // as tm_year

}  // namespace

bool localBrokenDown(std::time_t secs, std::tm& out, int32_t& offsetSeconds) {
  int cycles = 0;
  while (secs > kLastSupported) {
    secs -= kCycleSeconds;
    ++cycles;
  }
  if (localtime_s(&out, &secs) != 0) return false;
  std::tm copy = out;
  std::time_t asUTC = _mkgmtime(&copy);
  if (asUTC == static_cast<std::time_t>(-1)) return false;
  offsetSeconds = static_cast<int32_t>(asUTC - secs);
  out.tm_year += cycles * kCycleYears;
  return true;
}

bool utcBrokenDown(std::time_t secs, std::tm& out) {
  return gmtime_s(&out, &secs) == 0;
}

std::time_t localMakeTime(std::tm& tm) {
  int cycles = 0;
  while (tm.tm_year > kLastSupportedYear) {
    tm.tm_year -= kCycleYears;
    ++cycles;
  }
  std::time_t t = mktime(&tm);
  tm.tm_year += cycles * kCycleYears;
  if (t == static_cast<std::time_t>(-1)) return t;
  return t + cycles * kCycleSeconds;
}

}  // namespace base
