// Pieces of the metrics page in the Prometheus text format, version 0.0.4.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace api {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends `value` as a double-quoted label value: backslash, double quote and line
// feed as \\, \" and \n, every other byte as it stands (the format's own escapes).
void appendLabelValue(std::string& out, std::string_view value);
// Appends a duration in seconds with exactly six decimals (12.500000).
void appendSecondsFixed6(std::string& out, std::chrono::nanoseconds d);

}  // namespace api
