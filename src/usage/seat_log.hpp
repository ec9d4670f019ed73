// The seat log: lease starts and ends, denied checkouts and hourly snapshots of the open
// leases, written by one background thread from a bounded queue to its sink (daily files,
// or a table in the database that several servers share). A request never waits for the
// sink: when the queue is full or a write fails, events are dropped and counted, and an
// ERROR record says so at most once per interval.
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
#include "usage/sink.hpp"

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
  // Where the events go: `sink` when set, else the daily files in `dir` (with the
  // retention and hashing below).
  std::shared_ptr<Sink> sink;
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

  // Seat changes come in the order they happened (the file store calls these under its
  // lock); each takes the current time, or `at`, the database's time of the change.
  void LeaseStarted(std::string_view product, const LeaseRef& lease,
                    const base::Time* at = nullptr);
  void LeaseEnded(std::string_view product, const LeaseRef& lease, std::string_view reason,
                  const base::Time* at = nullptr);
  void Denied(std::string_view product, std::string_view user, std::string_view machineID,
              std::string_view reason);

  // Writes what is queued and ends the writer.
  void Stop();
  // Waits until every event queued before the call has been written (or dropped by a
  // failed write), at most `within`; false when the time ran out.
  bool Flush(std::chrono::nanoseconds within = kFlushWait);
  // Hands `fn` the kept events of the local days `from` through `to` in time order,
  // preceded by those that tell what was open when `from` began; the events queued
  // before the call are written first, so that a report includes every seat change made
  // before it. With a shared table, the events of every server.
  base::Status Read(base::Date from, base::Date to,
                    const std::function<void(const EventView&)>& fn);

  int64_t Dropped() const;
  // The folder of the daily files; empty when the events go to another sink.
  std::string FilesDir() const { return options_.sink ? std::string() : options_.dir; }
  // Denials since start by product and reason, sorted.
  std::vector<DenialCount> Denials() const;

 private:
  SeatLog(Options options, base::Logger logger);
  void record(Event e, const base::Time* at = nullptr);
  void snapshotLocked(const base::Time& t);
  void writerLoop();
  // The snapshot that is due, from a sink that takes its own; one that fails counts as a
  // dropped event.
  void takeSnapshot(bool stopping);

  Options options_;
  base::Logger logger_;
  std::shared_ptr<Sink> sink_;
  // The log keeps its own snapshots from the events (the sink takes none).
  bool ownSnapshots_ = true;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;  // a batch has been written
  std::vector<Event> queue_;
  // Batches taken from the queue and batches written (for Flush).
  uint64_t batchesTaken_ = 0;
  uint64_t batchesWritten_ = 0;
  std::size_t queuedEvents_ = 0;  // snapshots are not counted against the limit
  bool stopping_ = false;
  // A snapshot the sink is to take (when it takes them), and whether it took one yet.
  bool snapshotDue_ = false;
  bool snapshotTaken_ = false;
  base::Time last_{};
  base::SysNanos nextSnapshot_{};
  // The open leases by product and lease ID, kept from the events themselves so that a
  // snapshot tells the truth even after dropped events.
  std::map<std::string, std::map<std::string, LeaseRef>, std::less<>> open_;
  std::map<std::pair<std::string, std::string>, int64_t, std::less<>> denials_;
  int64_t dropped_ = 0;
  std::string lastError_;

  // The writer thread's own state.
  int64_t reportedDropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
  std::jthread writer_;
};

// The log folder the serve flags name: "off" turns the log off (empty result), an
// empty flag means `usage` inside the licenses directory (none without one).
std::string ResolveDir(std::string_view flag, const std::string& licensesDir);

}  // namespace usage
