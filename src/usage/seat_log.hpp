// The seat log: lease starts and ends, denied checkouts and hourly snapshots of the open
// leases, written to daily files by one background thread from a bounded queue. A
// request never waits for the disk: when the queue is full or a write fails, events are
// dropped and counted, and an ERROR record says so at most once per interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/time.hpp"
#include "usage/event.hpp"

namespace usage {

// 400 days.
inline constexpr std::chrono::nanoseconds kDefaultRetention = std::chrono::hours(9600);
inline constexpr std::size_t kQueueLimit = 65536;
inline constexpr std::chrono::nanoseconds kErrorInterval = std::chrono::minutes(1);
// How long a report waits for the events queued before it to reach the files.
inline constexpr std::chrono::nanoseconds kFlushWait = std::chrono::seconds(2);
// The folder inside the licenses directory that holds the log by default.
inline constexpr std::string_view kDefaultDirName = "usage";
// The hashing key beside the log files.
inline constexpr std::string_view kKeyFileName = ".usage-key";
// Distinct (product, reason) pairs the denial counters keep apart; past it, checkouts
// for unknown products (whose names come from clients) share the product "".
inline constexpr std::size_t kMaxDenialSeries = 1000;

struct SeatLogOptions {
  std::string dir;
  std::chrono::nanoseconds retention = kDefaultRetention;  // zero keeps every file
  bool hashUsers = false;
  std::size_t queueLimit = kQueueLimit;
  std::chrono::nanoseconds errorInterval = kErrorInterval;  // tests shorten these
  std::function<base::Time()> clock = base::Now;            // tests pin it
};

struct OpenLease {
  std::string product;
  LeaseRef lease;
};

struct DenialCount {
  std::string product;
  std::string reason;
  int64_t count = 0;
};

class SeatLog {
 public:
  using Options = SeatLogOptions;

  // Starts the writer. `open` are the leases held when the log starts; leases the log
  // had open at its end that are no longer held are ended as "purged".
  static std::shared_ptr<SeatLog> Open(Options options, base::Logger logger,
                                       std::vector<OpenLease> open);
  ~SeatLog();
  SeatLog(const SeatLog&) = delete;
  SeatLog& operator=(const SeatLog&) = delete;

  // Seat changes come in the order they happened (the store calls these under its
  // lock); each takes the current time.
  void LeaseStarted(std::string_view product, const LeaseRef& lease);
  void LeaseEnded(std::string_view product, const LeaseRef& lease, std::string_view reason);
  void Denied(std::string_view product, std::string_view user, std::string_view machineID,
              std::string_view reason);

  // Writes what is queued and ends the writer.
  void Stop();
  // Waits until every event queued before the call has been written (or dropped by a
  // failed write), at most `within`; false when the time ran out. Readers of the files
  // call it first, so that a report includes every seat change made before it.
  bool Flush(std::chrono::nanoseconds within = kFlushWait);

  const std::string& Dir() const { return options_.dir; }
  int64_t Dropped() const;
  // Denials since start by product and reason, sorted.
  std::vector<DenialCount> Denials() const;

 private:
  SeatLog(Options options, base::Logger logger);
  void record(Event e);
  void snapshotLocked(const base::Time& t);
  void writerLoop();
  // Appends the batch to the day files; the number of events that could not be written.
  std::size_t writeBatch(std::vector<Event>& batch);
  bool openDay(base::Date d);
  void applyRetention(const base::Time& now);
  bool loadKey();
  void hashNames(Event& e);

  Options options_;
  base::Logger logger_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;  // a batch has been written
  std::vector<Event> queue_;
  // Batches taken from the queue and batches written (for Flush).
  uint64_t batchesTaken_ = 0;
  uint64_t batchesWritten_ = 0;
  std::size_t queuedEvents_ = 0;  // snapshots are not counted against the limit
  bool stopping_ = false;
  base::Time last_{};
  base::SysNanos nextSnapshot_{};
  // The open leases by product and lease ID, kept from the events themselves so that a
  // snapshot tells the truth even after dropped events.
  std::map<std::string, std::map<std::string, LeaseRef>, std::less<>> open_;
  std::map<std::pair<std::string, std::string>, int64_t, std::less<>> denials_;
  int64_t dropped_ = 0;
  std::string lastError_;

  // The writer thread's own state.
  base::Date day_{};
  std::FILE* file_ = nullptr;
  std::string key_;
  int64_t reportedDropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
  std::jthread writer_;
};

// The log folder the serve flags name: "off" turns the log off (empty result), an
// empty flag means `usage` inside the licenses directory (none without one).
std::string ResolveDir(std::string_view flag, const std::string& licensesDir);

}  // namespace usage
