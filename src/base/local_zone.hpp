// The local calendar reading of an instant and the zone offset in force then; the C
// library calls behind it differ per platform (one source file per platform).
#pragma once

#include <cstdint>
#include <ctime>

namespace base {

// Fills `out` with the local broken-down time of `secs` and `offsetSeconds` with the
// local zone's offset from UTC at that instant. False when the instant cannot be shown.
bool localBrokenDown(std::time_t secs, std::tm& out, int32_t& offsetSeconds);

// gmtime: the UTC broken-down time of `secs`.
bool utcBrokenDown(std::time_t secs, std::tm& out);

// mktime: the instant of a local broken-down time (tm_isdst -1 lets the zone decide),
// for every year the calendar code uses (up to 9999 and beyond).
std::time_t localMakeTime(std::tm& tm);

}  // namespace base
