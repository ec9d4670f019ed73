// Usage reports: per product and local hour or day, the peak and average of seats in
// use, seat-hours, denials by reason and distinct users, plus seat-hours per user; all
// exact, from the seat intervals, never sampled. JSON and CSV forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "usage/replay.hpp"

namespace usage {

enum class Step { Hour, Day };

// Days a report covers when the request names none, today included.
inline constexpr int kDefaultDays = 7;
// Buckets one report may hold (400 days of hours).
inline constexpr int64_t kMaxBuckets = 400 * 24;

struct ReportQuery {
  std::string product;  // empty: every product
  base::Date from;      // local days, both included
  base::Date to;
  Step step = Step::Hour;
};

// Reads the request parameters (empty text for an absent one) against `today`; the
// error text names the parameter at fault.
base::Result<ReportQuery> ParseReportQuery(std::string_view product, std::string_view from,
                                           std::string_view to, std::string_view step,
                                           base::Date today);

struct BucketStats {
  base::SysNanos start{};
  base::SysNanos end{};
  int64_t peakInUse = 0;
  int64_t seatNanos = 0;
  std::array<int64_t, 4> denials{};  // in the order of kDenialReasons
  int64_t distinctUsers = 0;

  double SeatHours() const;
  double AverageInUse() const;
};

struct ProductUsage {
  std::string product;
  BucketStats total;  // the whole range
  std::vector<BucketStats> buckets;
  std::vector<std::pair<std::string, int64_t>> userSeatNanos;  // by user name
};

struct Report {
  ReportQuery query;
  std::vector<ProductUsage> products;  // by product name
};

// The report of `query` over the replayed log. Seats still held count up to `now`.
// `products` are listed even without any use (the configured ones).
Report Compute(const Replayed& log, const ReportQuery& query, base::SysNanos now,
               const std::vector<std::string>& products = {});

class SeatLog;

// Reads the events of the local days `from` through `to`, preceded by those that tell
// what was open when `from` began (as SeatLog::Read does).
using EventReader = std::function<base::Status(base::Date from, base::Date to,
                                               const std::function<void(const EventView&)>& fn)>;
// The events `read` gives replayed for `query`: only what the range needs is kept.
base::Result<Replayed> ReplayRange(const EventReader& read, const ReportQuery& query);
// The seat log's events (of every server, with a shared table), or its files in `dir`.
base::Result<Replayed> ReplayRange(SeatLog& log, const ReportQuery& query);
base::Result<Replayed> ReplayRange(const std::string& dir, const ReportQuery& query);

std::string ReportJSON(const Report& r);
// One header row, then a row per product and bucket, then a row per product and user
// (with the range as its start and end and only seat_hours filled).
std::string ReportCSV(const Report& r);

std::string_view StepName(Step s);

}  // namespace usage
