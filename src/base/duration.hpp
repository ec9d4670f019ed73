// Durations in the 2m0s form: parsing flag values and printing them for users.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Reads one or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), such as 90s, 1m30s or 2.5m; "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// Prints hours, minutes and seconds with leading zero units dropped (2m0s, 1h0m0s,
// 1m30s, 2.5s); under a second in ms, µs or ns; zero as 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// Whole seconds plus the nanosecond remainder as a fraction (120, 1.5).
double Seconds(std::chrono::nanoseconds d);

}  // namespace base
