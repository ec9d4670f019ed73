// The lease store: checkout with the one-lease-per-product-and-machine rule and the
// floating seat limit, heartbeats, checkins, force-release, the reaper and the lease file.
#include "store/store.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "base/json.hpp"

namespace store {

namespace {

constexpr std::string_view kFloating = "floating";

using ProcessMap = std::map<std::string, ProcessInfo>;

// Whether adding the PIDs of `incoming` to `procs` would take the lease past its limit.
bool overProcessLimit(const ProcessMap& procs, const ProcessMap& incoming) {
  std::size_t total = procs.size();
  for (const auto& [key, p] : incoming) {
    if (!procs.contains(p.PID)) ++total;
  }
  return total > kMaxProcessesPerLease;
}
constexpr unsigned kFileMode = 0644;
// How long after a list of every lease the writes keep taking their state's texts.
constexpr auto kTextsWanted = std::chrono::seconds(10);
constexpr unsigned kDirMode = 0755;
// How many replaced lease files the writer keeps from being freed while writes follow
// each other without a pause.
constexpr std::size_t kRetiredHeld = 4;

// Writes the temporary file and flushes it to the disk, so that the rename that follows
// never puts an empty or partial file under the lease file's name, even across a power
// loss. Whatever stands at the name goes first and the new file is created exclusively:
// a link planted there is replaced, never followed.
base::Status writeTemporary(base::FileSystem& fs, const std::string& path, std::string_view text) {
  auto file = fs.NewWritableFile(path, kFileMode, base::CreateMode::kReplace);
  if (!file) return base::Fail(file.error());
  if (auto st = (*file)->Append(std::span(&text, 1)); !st) return st;
  if (auto st = (*file)->Sync(); !st) return st;
  return (*file)->Close();
}

}  // namespace

Store::Store(std::chrono::nanoseconds ttl, std::string path, base::Logger lg, Options options)
    : leaseTTL(ttl),
      filePath(std::move(path)),
      logger(std::move(lg)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::Now;
  if (options_.fs == nullptr) options_.fs = base::FileSystem::Default();
  if (options_.reapPeriod <= std::chrono::nanoseconds::zero()) options_.reapPeriod = kReapPeriod;
}

std::shared_ptr<Store> Store::New(std::chrono::nanoseconds leaseTTL, std::string filePath,
                                  base::Logger logger, Options options) {
  std::shared_ptr<Store> s(
      new Store(leaseTTL, std::move(filePath), std::move(logger), std::move(options)));
  if (!s->filePath.empty()) {
    s->load();
    s->writer_ = std::jthread([raw = s.get()] { raw->writeLoop(); });
  }
  s->reaper_ = std::jthread([raw = s.get()] { raw->reapLoop(); });
  return s;
}

Store::~Store() {
  // The reaper and the writer refer to this store; they must end before the members go.
  // The reaper goes first: its last pass may still have a change to write.
  stopCh.Raise();
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard lock(mu);
    closing_ = true;
  }
  changed_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void Store::Stop() {
  stopCh.Raise();
}

std::string Store::machineKey(std::string_view product, std::string_view machineID) {
  // Length-prefixed, so that no two different pairs give the same key.
  std::string key = std::to_string(product.size());
  key += ':';
  key += product;
  key += machineID;
  return key;
}

Store::Entry& Store::putLocked(Lease lease) {
  if (auto old = leases.find(lease.ID); old != leases.end()) eraseLocked(old);
  std::string id = lease.ID;
  auto [it, inserted] = leases.try_emplace(std::move(id));
  ++version_;
  Entry& e = it->second;
  e.lease = std::move(lease);
  e.slot = slots_.size();
  slots_.push_back(Slot{&e, {}});
  byMachine_[machineKey(e.lease.Product, e.lease.MachineID)].push_back(&e);
  if (e.lease.LeaseType == kFloating) ++floatingByProduct_[e.lease.Product];
  return e;
}

Store::LeaseMap::iterator Store::eraseLocked(LeaseMap::iterator it) {
  ++version_;
  Entry* e = &it->second;
  auto m = byMachine_.find(machineKey(e->lease.Product, e->lease.MachineID));
  if (m != byMachine_.end()) {
    std::erase(m->second, e);
    if (m->second.empty()) byMachine_.erase(m);
  }
  if (e->lease.LeaseType == kFloating) {
    auto f = floatingByProduct_.find(e->lease.Product);
    if (f != floatingByProduct_.end() && --f->second <= 0) floatingByProduct_.erase(f);
  }
  // The last slot moves into the hole; the file lists leases in no particular order.
  size_t hole = e->slot;
  if (hole + 1 != slots_.size()) {
    slots_[hole] = std::move(slots_.back());
    slots_[hole].entry->slot = hole;
  }
  slots_.pop_back();
  return leases.erase(it);
}

base::Result<CheckoutResult> Store::Checkout(Lease lease, int64_t maxFloatingSeats) {
  std::unique_lock lock(mu);
  if (auto m = byMachine_.find(machineKey(lease.Product, lease.MachineID));
      m != byMachine_.end() && !m->second.empty()) {
    // Joining an existing lease never takes a seat, so there is no seat check here.
    Entry& e = *m->second.front();
    if (overProcessLimit(e.lease.Processes, lease.Processes)) {
      awaitFileLocked(lock, changeSeq_);
      return base::Fail(ErrTooManyProcesses);
    }
    base::Time now = options_.clock();
    for (const auto& [key, p] : lease.Processes) {
      e.lease.Processes[p.PID] = ProcessInfo{p.PID, now};
    }
    changedLocked(e);
    // The copy is the lease as this checkout left it; the write lets others in.
    CheckoutResult result{e.lease, true};
    persistLocked(lock);
    return result;
  }
  if (maxFloatingSeats > 0 && lease.LeaseType == kFloating) {
    auto f = floatingByProduct_.find(lease.Product);
    int64_t count = f == floatingByProduct_.end() ? 0 : f->second;
    if (count >= maxFloatingSeats) {
      awaitFileLocked(lock, changeSeq_);
      return base::Fail(ErrNoFloatingSeats);
    }
  }
  Entry& e = putLocked(std::move(lease));
  if (watch_.started) watch_.started(e.lease, nullptr);
  CheckoutResult result{e.lease, false};
  persistLocked(lock);
  return result;
}

base::Status Store::Heartbeat(std::string_view leaseID, std::string_view pid, Lease* facts) {
  std::unique_lock lock(mu);
  auto it = leases.find(leaseID);
  if (it == leases.end()) {
    awaitFileLocked(lock, changeSeq_);
    return base::Fail(LeaseNotFound(leaseID));
  }
  auto& procs = it->second.lease.Processes;
  if (procs.size() >= kMaxProcessesPerLease && !procs.contains(std::string(pid))) {
    awaitFileLocked(lock, changeSeq_);
    return base::Fail(ErrTooManyProcesses);
  }
  std::string key(pid);
  it->second.lease.Processes[key] = ProcessInfo{key, options_.clock()};
  if (facts != nullptr) {
    const Lease& l = it->second.lease;
    facts->ID = l.ID;
    facts->User = l.User;
    facts->MachineID = l.MachineID;
    facts->Product = l.Product;
    facts->LeaseType = l.LeaseType;
  }
  changedLocked(it->second);
  persistLocked(lock);
  return {};
}

base::Status Store::Remove(std::string_view leaseID, std::string_view pid) {
  std::unique_lock lock(mu);
  auto it = leases.find(leaseID);
  if (it == leases.end()) {
    awaitFileLocked(lock, changeSeq_);
    return base::Fail(LeaseNotFound(leaseID));
  }
  auto& procs = it->second.lease.Processes;
  if (auto p = procs.find(std::string(pid)); p != procs.end()) {
    procs.erase(p);
    changedLocked(it->second);
  }
  if (procs.empty()) {
    endedLocked(it->second.lease, LeaseEnd::CheckedIn);
    eraseLocked(it);
  }
  persistLocked(lock);
  return {};
}

base::Status Store::ForceRemove(std::string_view leaseID) {
  std::unique_lock lock(mu);
  auto it = leases.find(leaseID);
  if (it == leases.end()) {
    awaitFileLocked(lock, changeSeq_);
    return base::Fail(LeaseNotFound(leaseID));
  }
  endedLocked(it->second.lease, LeaseEnd::Released);
  eraseLocked(it);
  persistLocked(lock);
  return {};
}

int64_t Store::ForceRemoveByMachine(std::string_view product, std::string_view machineID) {
  std::unique_lock lock(mu);
  int64_t removed = 0;
  for (auto it = leases.begin(); it != leases.end();) {
    const Lease& l = it->second.lease;
    if (l.MachineID == machineID && (product.empty() || l.Product == product)) {
      endedLocked(l, LeaseEnd::Released);
      it = eraseLocked(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    persistLocked(lock);
  } else {
    awaitFileLocked(lock, changeSeq_);
  }
  return removed;
}

int64_t Store::CountFloatingByProduct(std::string_view product) {
  std::unique_lock lock(mu);
  auto f = floatingByProduct_.find(product);
  int64_t count = f == floatingByProduct_.end() ? 0 : f->second;
  awaitFileLocked(lock, changeSeq_);
  return count;
}

std::vector<Lease> Store::ListByProduct(std::string_view product) {
  std::unique_lock lock(mu);
  std::vector<Lease> out;
  for (const auto& [id, e] : leases) {
    if (e.lease.Product == product) out.push_back(e.lease);
  }
  awaitFileLocked(lock, changeSeq_);
  return out;
}

std::vector<Lease> Store::ListAll() {
  std::unique_lock lock(mu);
  std::vector<Lease> out;
  out.reserve(leases.size());
  for (const auto& [id, e] : leases) {
    out.push_back(e.lease);
  }
  awaitFileLocked(lock, changeSeq_);
  return out;
}

LeaseTexts Store::ListTexts(uint64_t known) {
  std::unique_lock lock(mu);
  textsWantedUntil_ = std::chrono::steady_clock::now() + kTextsWanted;
  if (persistedSeq_ < changeSeq_ && answeredTexts_) {
    // Changes are on their way to the file: the last answered state holds every change
    // a client has been told of, and none that the file may still lack.
    if (known == answeredTexts_->version) {
      return LeaseTexts{.version = known, .unchanged = true, .leases = {}};
    }
    return *answeredTexts_;
  }
  LeaseTexts out;
  out.version = version_;
  if (known == version_) {
    out.unchanged = true;
  } else {
    out = textsLocked();
  }
  awaitFileLocked(lock, changeSeq_);
  return out;
}

LeaseTexts Store::textsLocked() {
  LeaseTexts out;
  out.version = version_;
  out.leases.reserve(leases.size());
  for (auto& [id, e] : leases) {
    if (!e.text) e.text = MakeLeaseText(e.lease);
    out.leases.push_back(e.text);
  }
  return out;
}

std::size_t Store::Count() {
  std::unique_lock lock(mu);
  std::size_t n = leases.size();
  awaitFileLocked(lock, changeSeq_);
  return n;
}

bool Store::LockAnswers(std::chrono::nanoseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(mu, std::defer_lock);
  // Polled rather than waited for: a stuck holder must not take the asking thread too.
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Store::Watch(const std::function<LeaseWatch(const std::vector<Lease>& held)>& begin) {
  std::lock_guard lock(mu);
  std::vector<Lease> held;
  held.reserve(leases.size());
  for (const auto& [id, e] : leases)
    held.push_back(e.lease);
  watch_ = begin(held);
}

void Store::reapLoop() {
  const auto period = options_.reapPeriod;
  auto next = std::chrono::steady_clock::now() + period;
  while (!stopCh.WaitUntil(next)) {
    reap();
    next += period;
    // A pass that overran its period leaves at most one tick waiting, on the old rhythm.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next += ((now - next) / period) * period;
  }
}

void Store::reap() {
  std::unique_lock lock(mu);
  const base::Time now = options_.clock();
  int64_t removed = 0;
  std::string stamp;
  for (auto it = leases.begin(); it != leases.end();) {
    Entry& e = it->second;
    auto& procs = e.lease.Processes;
    for (auto p = procs.begin(); p != procs.end();) {
      // Older than the time-to-live means before the cutoff now - leaseTTL.
      if (base::Since(p->second.LastHeartbeat, now) > leaseTTL) {
        stamp.clear();
        base::AppendRFC3339(stamp, p->second.LastHeartbeat);
        logger.Info("reaping expired process from lease", {{"lease_id", it->first},
                                                           {"pid", p->second.PID},
                                                           {"product", e.lease.Product},
                                                           {"machine_id", e.lease.MachineID},
                                                           {"last_heartbeat", stamp}});
        p = procs.erase(p);
        changedLocked(e);
      } else {
        ++p;
      }
    }
    if (procs.empty()) {
      logger.Info("reaping lease (no active processes)", {{"lease_id", it->first},
                                                          {"user", e.lease.User},
                                                          {"machine_id", e.lease.MachineID},
                                                          {"product", e.lease.Product},
                                                          {"lease_type", e.lease.LeaseType}});
      endedLocked(e.lease, LeaseEnd::Reaped);
      it = eraseLocked(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    ReapedCount.fetch_add(removed);
    persistLocked(lock);
  }
}

void Store::persistLocked(std::unique_lock<std::mutex>& lock) {
  if (filePath.empty()) return;
  ++changeSeq_;
  changed_.notify_one();
  awaitFileLocked(lock, changeSeq_);
}

void Store::awaitFileLocked(std::unique_lock<std::mutex>& lock, uint64_t seq) {
  persisted_.wait(lock, [&] { return persistedSeq_ >= seq; });
}

void Store::writeLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || persistedSeq_ < changeSeq_; });
    if (persistedSeq_ >= changeSeq_) return;  // closing, and every change is written
    const uint64_t upTo = changeSeq_;
    // Lists of every lease answer from the state of the last answered write while newer
    // changes wait for theirs, so a write takes its state's texts while someone lists
    // them.
    std::shared_ptr<const LeaseTexts> texts;
    bool encoded = false;
    try {
      if (std::chrono::steady_clock::now() < textsWantedUntil_) {
        texts = std::make_shared<const LeaseTexts>(textsLocked());
      }
      encodeFileLocked();
      encoded = true;
    } catch (const std::exception& e) {
      // The changes stay in memory; the next change writes them all again.
      logger.Error("failed to marshal leases for persistence", {{"error", e.what()}});
    }
    if (encoded) {
      lock.unlock();
      try {
        writeFile(fileText_);
      } catch (const std::exception& e) {
        logger.Error("failed to write persistence file", {{"error", e.what()}});
      }
      lock.lock();
    }
    answeredTexts_ = std::move(texts);
    persistedSeq_ = upTo;
    persisted_.notify_all();
    // The files that writes replaced are freed while no change waits for a write, and
    // beyond a few at once.
    while (!retired_.empty() && (persistedSeq_ >= changeSeq_ || retired_.size() > kRetiredHeld)) {
      auto hold = std::move(retired_.front());
      retired_.pop_front();
      lock.unlock();
      hold.reset();
      lock.lock();
    }
  }
}

void Store::encodeSlot(Slot& slot) {
  // Encoded inside an array so that the indentation is the element's.
  base::json::Writer w(slot.text, 2);
  w.BeginArray();
  WriteLease(w, slot.entry->lease);
  slot.text.erase(0, 4);  // the "[\n  " that opened the array
}

void Store::encodeFileLocked() {
  // Only the leases changed since the last write are encoded again.
  std::size_t size = 2;  // the brackets
  for (Slot& slot : slots_) {
    if (slot.text.empty()) encodeSlot(slot);
    size += slot.text.size() + 4;  // and the separator before each lease
  }
  std::string& out = fileText_;
  // The buffer is kept from write to write with a quarter to spare, so that a file that
  // grows by a few bytes is not copied into fresh memory (whose first touch costs more
  // than the write itself); a store that shrank gives back the room its larger file took.
  if (size > out.capacity() ||
      (out.capacity() > 2 * size && out.capacity() > (std::size_t{1} << 20))) {
    std::string fresh;
    fresh.reserve(size + size / 4);
    out.swap(fresh);
  }
  out.clear();
  out += '[';
  for (size_t i = 0; i < slots_.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += slots_[i].text;
  }
  out += slots_.empty() ? "]" : "\n]";
}

void Store::writeFile(std::string_view text) {
  base::FileSystem& fs = *options_.fs;
  const std::string dir = base::DirName(filePath);
  if (auto st = fs.MakeDirAll(dir, kDirMode); !st) {
    logger.Error("failed to create persistence directory", {{"error", st.error()}});
    return;
  }
  const std::string tmp = filePath + ".tmp";
  if (auto written = writeTemporary(fs, tmp, text); !written) {
    logger.Error("failed to write persistence file", {{"error", written.error()}});
    retired_.clear();  // a full disk gets the replaced files' room back at once
    return;
  }
  // The file about to be replaced lives on, nameless, while its hold does: so the rename
  // does not wait for its storage to be freed (on some disks as slow as writing it).
  auto replaced = fs.Hold(filePath);
  if (auto st = fs.Rename(tmp, filePath); !st) {
    logger.Error("failed to rename persistence file", {{"error", st.error()}});
    return;
  }
  if (replaced) retired_.push_back(std::move(replaced));
  // The rename itself lasts through a power loss only once the directory is flushed.
  if (auto st = fs.SyncDir(dir); !st) {
    logger.Error("failed to flush persistence directory", {{"error", st.error()}});
  }
}

void Store::load() {
  // Only a regular file is read: a pipe in its place must not hold up the start.
  auto data = options_.fs->ReadFile(filePath, base::ReadMode::kRegularOnly);
  if (!data) {
    if (Is(data.error(), base::ErrNotExist)) return;
    logger.Error("failed to read persistence file", {{"error", data.error()}});
    return;
  }
  auto parsed = base::json::ParseWhole(*data);
  if (!parsed) {
    logger.Error("failed to parse persistence file", {{"error", parsed.error()}});
    return;
  }
  const boost::json::value& root = *parsed;
  std::vector<Lease> loaded;
  size_t count = 0;
  if (!root.is_null()) {
    if (!root.is_array()) {
      logger.Error("failed to parse persistence file",
                   {{"error", base::json::UnmarshalError(root.kind(), "a list of leases")}});
      return;
    }
    count = root.get_array().size();
    loaded.reserve(count);
    for (const auto& elem : root.get_array()) {
      if (elem.is_null()) continue;
      auto lease = ReadLease(elem);
      if (!lease) {
        logger.Error("failed to parse persistence file", {{"error", lease.error()}});
        return;
      }
      loaded.push_back(std::move(*lease));
    }
  }
  for (auto& l : loaded) {
    putLocked(std::move(l));
  }
  // Encoded now, before anyone waits: else the first change after a start would hold
  // the lock while every lease is encoded and the file's buffer is first filled.
  encodeFileLocked();
  logger.Info("loaded persisted leases", {{"count", static_cast<int64_t>(count)}});
}

}  // namespace store
