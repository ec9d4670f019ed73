// The seat log's producers (any request thread, under the store's lock for seat
// changes) and its one writer thread.
#include "usage/seat_log.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/file.hpp"
#include "base/secure.hpp"
#include "base/strings.hpp"
#include "usage/files.hpp"
#include "usage/keyed_hash.hpp"
#include "usage/replay.hpp"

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

// The writer holds a file open only while it writes a batch: an open file would keep the
// folder's file system from being remounted read-only, or a removable disk from being
// let go.
void closeFile(std::FILE*& f) {
  if (f != nullptr) {
    std::fclose(f);
    f = nullptr;
  }
}

// The leases the newest log file in `dir` had open at its end.
std::vector<HeldLease> openAtEnd(const std::string& dir) {
  auto files = ListLogFiles(dir);
  if (!files || files->empty()) return {};
  auto text = base::FileSystem::Default()->ReadFile(files->back().path);
  if (!text) return {};
  return Replay(ParseEvents(*text)).held;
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
}

std::shared_ptr<SeatLog> SeatLog::Open(Options options, base::Logger logger,
                                       std::vector<OpenLease> open) {
  std::shared_ptr<SeatLog> log(new SeatLog(std::move(options), std::move(logger)));
  std::vector<HeldLease> before = openAtEnd(log->options_.dir);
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
  closeFile(file_);
}

void SeatLog::LeaseStarted(std::string_view product, const LeaseRef& lease) {
  record(Event{{}, std::string(kLeaseStart), std::string(product), lease, {}, {}, false});
}

void SeatLog::LeaseEnded(std::string_view product, const LeaseRef& lease, std::string_view reason) {
  record(Event{
      {}, std::string(kLeaseEnd), std::string(product), lease, std::string(reason), {}, false});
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

void SeatLog::record(Event e) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const bool wasEmpty = queue_.empty();
  // Times never go backwards within the log, so file order is time order.
  base::Time t = options_.clock();
  if (t.wall < last_.wall) t = last_;
  last_ = t;
  if (t.wall >= nextSnapshot_) snapshotLocked(t);
  e.time = t;
  if (e.event == kLeaseStart) {
    open_[e.product][e.lease.lease_id] = e.lease;
  } else if (e.event == kLeaseEnd) {
    if (auto p = open_.find(e.product); p != open_.end()) p->second.erase(e.lease.lease_id);
  } else if (e.event == kDenied) {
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

bool SeatLog::Flush(std::chrono::nanoseconds within) {
  std::unique_lock lock(mu_);
  // The batch the writer is writing, and the one still queued.
  const uint64_t want = batchesTaken_ + (queue_.empty() ? 0 : 1);
  if (batchesWritten_ >= want) return true;
  return written_.wait_for(lock, within, [&] { return batchesWritten_ >= want; });
}

void SeatLog::snapshotLocked(const base::Time& t) {
  nextSnapshot_ = nextLocalHour(t.wall);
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
      wake_.wait_for(lock, wait, [&] { return !queue_.empty() || stopping_; });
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
      std::size_t failed = writeBatch(batch);
      batch.clear();
      {
        std::lock_guard lock(mu_);
        dropped_ += static_cast<int64_t>(failed);
        ++batchesWritten_;
      }
      written_.notify_all();
    }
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

bool SeatLog::loadKey() {
  if (!key_.empty()) return true;
  const std::string path = JoinPath(options_.dir, kKeyFileName);
  if (auto text = base::FileSystem::Default()->ReadFile(path)) {
    std::string_view k = base::TrimSpace(*text);
    if (k.size() < 32) return false;  // never hash with a short key
    key_ = std::string(k);
    return true;
  }
  std::array<unsigned char, 32> raw{};
  if (!base::RandomBytes(raw.data(), raw.size())) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0f];
  }
  // Created once, readable by the owner alone; a key another start made first wins.
  if (!base::FileSystem::Default()->WriteNewFile(path, hex + "\n", 0600)) {
    auto again = base::FileSystem::Default()->ReadFile(path);
    if (!again || base::TrimSpace(*again).size() < 32) return false;
    key_ = std::string(base::TrimSpace(*again));
    return true;
  }
  key_ = std::move(hex);
  return true;
}

void SeatLog::hashNames(Event& e) {
  auto hash = [&](std::string& s) {
    if (s.empty()) return;
    s = KeyedHash(key_, s).value_or(std::string());
  };
  hash(e.lease.user);
  hash(e.lease.machine_id);
  for (auto& l : e.leases) {
    hash(l.user);
    hash(l.machine_id);
  }
}

bool SeatLog::openDay(base::Date d) {
  closeFile(file_);
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) {
    std::lock_guard lock(mu_);
    lastError_ = "create " + options_.dir + ": " + ec.message();
    return false;
  }
  const std::string path = JoinPath(options_.dir, FileName(d));
  // A crash may have left half a line at the end: start on a line of our own.
  bool torn = false;
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(in, -1, SEEK_END) == 0) torn = std::fgetc(in) != '\n';
    std::fclose(in);
  }
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) {
    std::lock_guard lock(mu_);
    lastError_ = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (torn) std::fputc('\n', file_);
  // A new day (or the first file of this run) is when old files go.
  if (!(day_ == d)) applyRetention(options_.clock());
  day_ = d;
  return true;
}

void SeatLog::applyRetention(const base::Time& now) {
  if (options_.retention <= std::chrono::nanoseconds::zero()) return;
  auto files = ListLogFiles(options_.dir);
  if (!files) return;
  for (const auto& f : *files) {
    // A day's file goes once the whole day lies further back than the retention.
    auto dayEnd = base::LocalMidnight(base::AddDays(f.date, 1));
    if (base::SysNanos(dayEnd) + options_.retention > now.wall) break;
    std::error_code ec;
    std::filesystem::remove(f.path, ec);
  }
}

std::size_t SeatLog::writeBatch(std::vector<Event>& batch) {
  std::size_t failed = 0;
  std::string buf;
  std::size_t i = 0;
  while (i < batch.size()) {
    // One run of events of the same local day goes to that day's file in one write.
    const base::Date d = base::LocalDate(batch[i].time.wall);
    std::size_t j = i;
    buf.clear();
    bool keyed = !options_.hashUsers || loadKey();
    for (; j < batch.size() && base::LocalDate(batch[j].time.wall) == d; ++j) {
      if (options_.hashUsers && keyed && !batch[j].stored) hashNames(batch[j]);
      AppendLine(buf, batch[j]);
    }
    const std::size_t n = j - i;
    i = j;
    if (!keyed) {
      std::lock_guard lock(mu_);
      lastError_ = "no key for hashing user names in " + options_.dir;
      failed += n;
      continue;
    }
    if (!openDay(d)) {
      failed += n;
      continue;
    }
    if (std::fwrite(buf.data(), 1, buf.size(), file_) != buf.size() || std::fflush(file_) != 0) {
      {
        std::lock_guard lock(mu_);
        lastError_ = "write " + JoinPath(options_.dir, FileName(d)) + ": " + std::strerror(errno);
      }
      failed += n;
    }
  }
  closeFile(file_);
  return failed;
}

}  // namespace usage
