// The dashboard's usage charts: per product, the peak seats in use per hour over the
// last seven days, drawn as inline SVG from the seat log's report.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "usage/report.hpp"
#include "usage/seat_log.hpp"

namespace api {

// The chart's markup; every text in it is escaped here.
std::string usageChartSVG(const usage::ProductUsage& u, int64_t seatLimit);

// The hourly report of the last seven local days for every product in `products`, by
// product, with every seat change made before the call; empty when the log cannot be
// read.
std::map<std::string, usage::ProductUsage> lastWeekUsage(usage::SeatLog& log,
                                                         const std::vector<std::string>& products,
                                                         const base::Time& now);

}  // namespace api
