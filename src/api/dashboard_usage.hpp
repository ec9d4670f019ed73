// The dashboard's usage charts: per product, the peak seats in use per hour over the
// last seven days, drawn as inline SVG from the seat log's report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "usage/report.hpp"
#include "usage/seat_log.hpp"

namespace api {

// The chart's markup; every text in it is escaped here.
std::string usageChartSVG(const usage::ProductUsage& u, int64_t seatLimit);

// The seven days of the seat log the charts were last drawn from, and the files and days
// they were read from. Thread safety: any number of threads may use one at once.
class UsageReplayCache {
 public:
  // The replay kept under `key`, or null.
  std::shared_ptr<const usage::Replayed> Find(const std::string& key);
  void Keep(std::string key, std::shared_ptr<const usage::Replayed> replayed);

 private:
  std::mutex mu_;
  std::string key_;
  std::shared_ptr<const usage::Replayed> replayed_;
};

// The hourly report of the last seven local days for every product in `products`, by
// product, with every seat change made before the call; empty when the log cannot be
// read. With `logState` (usageLogState of the log's files), the replayed log is kept in
// `cache` and read again only once the files or the days differ.
std::map<std::string, usage::ProductUsage> lastWeekUsage(usage::SeatLog& log,
                                                         const std::vector<std::string>& products,
                                                         const base::Time& now,
                                                         UsageReplayCache& cache,
                                                         const std::string& logState = {});

// The seat log's files in `dir` as one text (names, sizes and change times), which
// differs whenever the log has been written to since; empty for a missing or empty
// folder or a file that cannot be looked at (nothing is then reused).
std::string usageLogState(const std::string& dir);

}  // namespace api
