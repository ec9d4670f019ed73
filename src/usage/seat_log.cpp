// The seat log's producers (any request thread, under the store's lock for seat
// changes) and its one writer thread.
#include "usage/seat_log.hpp"

#include <set>

#include "usage/file_sink.hpp"
#include "usage/files.hpp"

namespace usage {

namespace {

constexpr std::string_view kQueueFull = "queue full";

// The first local hour boundary after `t`.
base::SysNanos nextLocalHour(base::SysNanos t) {
  using namespace std::chrono;
  const nanoseconds offset = seconds(base::LocalOffset(t));
  const auto local = t.time_since_epoch() + offset;
  const auto hour = floor<hours>(local);
  return base::SysNanos(duration_cast<nanoseconds>(hour + hours(1)) - offset);
}

}  // namespace

std::string ResolveDir(std::string_view flag, const std::string& licensesDir) {
  if (flag == "off") return "";
  if (!flag.empty()) return std::string(flag);
  if (licensesDir.empty()) return "";
  return JoinPath(licensesDir, kDefaultDirName);
}

SeatLog::SeatLog(Options options, base::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
  if (!options_.clock) options_.clock = base::Now;
  if (options_.queueLimit == 0) options_.queueLimit = kQueueLimit;
  sink_ = options_.sink;
  if (!sink_) {
    sink_ = std::make_shared<FileSink>(
        FileSinkOptions{options_.dir, options_.retention, options_.hashUsers, options_.clock});
  }
  ownSnapshots_ = !sink_->TakesSnapshots();
}

std::shared_ptr<SeatLog> SeatLog::Open(Options options, base::Logger logger,
                                       std::vector<OpenLease> open) {
  std::shared_ptr<SeatLog> log(new SeatLog(std::move(options), std::move(logger)));
  std::vector<HeldLease> before = log->sink_->OpenAtEnd();
  {
    std::lock_guard lock(log->mu_);
    base::Time t = log->options_.clock();
    log->last_ = t;
    std::set<std::pair<std::string, std::string>> held;
    for (auto& o : open) {
      held.emplace(o.product, o.lease.lease_id);
      log->open_[o.product][o.lease.lease_id] = std::move(o.lease);
    }
    // Leases the log still had open that the store no longer holds went away while no
    // log was written (a lease file lost or edited): they end here.
    for (const auto& b : before) {
      log->open_[b.product];  // the snapshot names the product, even with nothing open
      if (held.contains({b.product, b.lease.lease_id})) continue;
      Event e{t, std::string(kLeaseEnd), b.product, b.lease, std::string(kReasonPurged), {}, true};
      log->queue_.push_back(std::move(e));
      ++log->queuedEvents_;
    }
    log->snapshotLocked(t);
  }
  log->writer_ = std::jthread([raw = log.get()] { raw->writerLoop(); });
  return log;
}

SeatLog::~SeatLog() {
  Stop();
}

void SeatLog::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void SeatLog::LeaseStarted(std::string_view product, const LeaseRef& lease, const base::Time* at) {
  record(Event{{}, std::string(kLeaseStart), std::string(product), lease, {}, {}, false}, at);
}

void SeatLog::LeaseEnded(std::string_view product, const LeaseRef& lease, std::string_view reason,
                         const base::Time* at) {
  record(
      Event{
          {}, std::string(kLeaseEnd), std::string(product), lease, std::string(reason), {}, false},
      at);
}

void SeatLog::Denied(std::string_view product, std::string_view user, std::string_view machineID,
                     std::string_view reason) {
  LeaseRef who{{}, std::string(user), std::string(machineID), {}};
  record(Event{{},
               std::string(kDenied),
               std::string(product),
               std::move(who),
               std::string(reason),
               {},
               false});
}

void SeatLog::record(Event e, const base::Time* at) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const bool wasEmpty = queue_.empty();
  // Times never go backwards within the log, so file order is time order.
  base::Time t = options_.clock();
  if (t.wall < last_.wall) t = last_;
  last_ = t;
  if (t.wall >= nextSnapshot_) snapshotLocked(t);
  // A change another server may see the end of is stamped by the database's clock; the
  // sink that gets such times orders the events by them.
  e.time = at != nullptr ? *at : t;
  // The open leases are kept for the log's own snapshots (a sink that takes its own
  // knows those of every server).
  if (ownSnapshots_ && e.event == kLeaseStart) {
    open_[e.product][e.lease.lease_id] = e.lease;
  } else if (ownSnapshots_ && e.event == kLeaseEnd) {
    if (auto p = open_.find(e.product); p != open_.end()) p->second.erase(e.lease.lease_id);
  }
  if (e.event == kDenied) {
    auto key = std::make_pair(e.product, e.reason);
    auto it = denials_.find(key);
    if (it == denials_.end() && denials_.size() >= kMaxDenialSeries) {
      key.first.clear();
      it = denials_.find(key);
    }
    if (it == denials_.end()) it = denials_.emplace(std::move(key), 0).first;
    ++it->second;
  }
  if (queuedEvents_ >= options_.queueLimit) {
    ++dropped_;
    lastError_ = kQueueFull;
    wake_.notify_one();
    return;
  }
  queue_.push_back(std::move(e));
  ++queuedEvents_;
  // The writer waits only on an empty queue; later events find it awake.
  if (wasEmpty) wake_.notify_one();
}

base::Status SeatLog::Read(base::Date from, base::Date to,
                           const std::function<void(const EventView&)>& fn) {
  Flush();
  return sink_->Read(from, to, fn);
}

bool SeatLog::Flush(std::chrono::nanoseconds within) {
  std::unique_lock lock(mu_);
  // The batch the writer is writing, and the one still queued.
  const uint64_t want = batchesTaken_ + (queue_.empty() ? 0 : 1);
  if (batchesWritten_ >= want) return true;
  return written_.wait_for(lock, within, [&] { return batchesWritten_ >= want; });
}

void SeatLog::snapshotLocked(const base::Time& t) {
  nextSnapshot_ = nextLocalHour(t.wall);
  if (!ownSnapshots_) {
    snapshotDue_ = true;
    wake_.notify_one();
    return;
  }
  bool any = false;
  for (const auto& [product, leases] : open_) {
    Event e{t, std::string(kInUse), product, {}, {}, {}, false};
    e.leases.reserve(leases.size());
    for (const auto& [id, l] : leases)
      e.leases.push_back(l);
    queue_.push_back(std::move(e));
    any = true;
  }
  // A snapshot is never empty: an empty one would read as no snapshot at all.
  if (!any) queue_.push_back(Event{t, std::string(kInUse), {}, {}, {}, {}, false});
}

int64_t SeatLog::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::vector<DenialCount> SeatLog::Denials() const {
  std::lock_guard lock(mu_);
  std::vector<DenialCount> out;
  out.reserve(denials_.size());
  for (const auto& [key, n] : denials_)
    out.push_back({key.first, key.second, n});
  return out;
}

void SeatLog::takeSnapshot(bool stopping) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!snapshotDue_ || stopping) return;
    snapshotDue_ = false;
    first = !snapshotTaken_;
    snapshotTaken_ = true;
  }
  std::string error;
  if (sink_->Snapshot(first, error)) return;
  std::lock_guard lock(mu_);
  ++dropped_;
  lastError_ = std::move(error);
}

void SeatLog::writerLoop() {
  using namespace std::chrono;
  std::vector<Event> batch;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      // Wake for new events, the next hourly snapshot, or a due report of drops.
      nanoseconds wait = nextSnapshot_ - options_.clock().wall;
      if (dropped_ > reportedDropped_) wait = std::min<nanoseconds>(wait, seconds(1));
      wait = std::clamp<nanoseconds>(wait, milliseconds(1), minutes(1));
      wake_.wait_for(lock, wait, [&] { return !queue_.empty() || snapshotDue_ || stopping_; });
      stop = stopping_;
      if (!stop) {
        base::Time now = options_.clock();
        if (now.wall < last_.wall) now = last_;
        if (now.wall >= nextSnapshot_) {
          last_ = now;
          snapshotLocked(now);
        }
      }
      if (!queue_.empty()) ++batchesTaken_;
      batch.swap(queue_);
      queuedEvents_ = 0;
    }
    if (!batch.empty()) {
      std::string error;
      std::size_t failed = sink_->Write(batch, error);
      batch.clear();
      {
        std::lock_guard lock(mu_);
        dropped_ += static_cast<int64_t>(failed);
        if (failed > 0) lastError_ = std::move(error);
        ++batchesWritten_;
      }
      written_.notify_all();
    }
    takeSnapshot(stop);
    // Drops are reported at most once per interval, with the total so far.
    int64_t dropped;
    std::string error;
    {
      std::lock_guard lock(mu_);
      dropped = dropped_;
      error = lastError_;
    }
    auto now = steady_clock::now();
    if (dropped > reportedDropped_ &&
        (!lastReport_ || now - *lastReport_ >= options_.errorInterval)) {
      logger_.Error("usage events dropped", {{"dropped", dropped}, {"error", error}});
      reportedDropped_ = dropped;
      lastReport_ = now;
    }
    if (stop) return;
  }
}

}  // namespace usage
