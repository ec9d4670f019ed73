// The local calendar reading of an instant and the zone offset in force then; the C
// library calls behind it differ per platform (one source file per platform).
#pragma once

#include <cstdint>
#include <ctime>

namespace base {

// Fills `out` with the local broken-down time of `secs` and `offsetSeconds` with the
// local zone's offset from UTC at that instant. False when the instant cannot be shown.
bool localBrokenDown(std::time_t secs, std::tm& out, int32_t& offsetSeconds);

}  // namespace base
