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
// read. With `logState` (usageLogState of the log's files), the replayed log is kept and
// read again only once the files or the days differ.
std::map<std::string, usage::ProductUsage> lastWeekUsage(usage::SeatLog& log,
                                                         const std::vector<std::string>& products,
                                                         const base::Time& now,
                                                         const std::string& logState = {});

// The seat log's files in `dir` as one text (names, sizes and change times), which
// differs whenever the log has been written to since; empty for a missing or empty
// folder or a file that cannot be looked at (nothing is then reused).
std::string usageLogState(const std::string& dir);

}  // namespace api
