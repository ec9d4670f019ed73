// The lease store: checkout with the one-lease-per-product-and-machine rule and the
// floating seat limit, heartbeats, checkins, force-release, the reaper and the lease file.
#include "store/store.hpp"

#include <cstdio>

#include "base/json.hpp"
#include "store/fsutil.hpp"

namespace store {

const base::Error ErrNoFloatingSeats = base::Error::New(std::string(kNoFloatingSeats));
const base::Error ErrLeaseNotFound = base::Error::New("lease not found");

namespace {
constexpr std::string_view kFloating = "floating";
}  // namespace

Store::Store(std::chrono::nanoseconds ttl, std::string path, base::Logger lg, Options options)
    : leaseTTL(ttl),
      filePath(std::move(path)),
      logger(std::move(lg)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::Now;
  if (options_.reapPeriod <= std::chrono::nanoseconds::zero()) options_.reapPeriod = kReapPeriod;
}

std::shared_ptr<Store> Store::New(std::chrono::nanoseconds leaseTTL, std::string filePath,
                                  base::Logger logger, Options options) {
  std::shared_ptr<Store> s(
      new Store(leaseTTL, std::move(filePath), std::move(logger), std::move(options)));
  if (!s->filePath.empty()) s->load();
  s->reaper_ = std::jthread([raw = s.get()] { raw->reapLoop(); });
  return s;
}

Store::~Store() {
  // The reaper refers to this store; it must end before the members go.
  stopCh.Raise();
  if (reaper_.joinable()) reaper_.join();
}

void Store::Stop() {
  stopCh.Raise();
}

base::Error Store::notFound(std::string_view leaseID) const {
  std::string text = "lease ";
  text += leaseID;
  text += " not found";
  return base::Error::Wrap(std::move(text), ErrLeaseNotFound);
}

Store::Entry* Store::findLocked(std::string_view leaseID) {
  auto it = leases.find(leaseID);
  return it == leases.end() ? nullptr : &it->second;
}

base::Result<CheckoutResult> Store::Checkout(Lease lease, int64_t maxFloatingSeats) {
  std::lock_guard lock(mu);
  for (auto& [id, e] : leases) {
    if (e.lease.Product != lease.Product || e.lease.MachineID != lease.MachineID) continue;
    // Joining an existing lease never takes a seat, so there is no seat check here.
    base::Time now = options_.clock();
    for (const auto& [key, p] : lease.Processes) {
      e.lease.Processes[p.PID] = ProcessInfo{p.PID, now};
    }
    e.encoded.clear();
    persistLocked();
    return CheckoutResult{e.lease, true};
  }
  if (maxFloatingSeats > 0 && lease.LeaseType == kFloating) {
    int64_t count = 0;
    for (const auto& [id, e] : leases) {
      if (e.lease.Product == lease.Product && e.lease.LeaseType == kFloating) ++count;
    }
    if (count >= maxFloatingSeats) return base::Fail(ErrNoFloatingSeats);
  }
  std::string id = lease.ID;
  Entry& e = leases[id];
  e.lease = std::move(lease);
  e.encoded.clear();
  persistLocked();
  return CheckoutResult{e.lease, false};
}

base::Status Store::Heartbeat(std::string_view leaseID, std::string_view pid) {
  std::lock_guard lock(mu);
  Entry* e = findLocked(leaseID);
  if (!e) return base::Fail(notFound(leaseID));
  std::string key(pid);
  e->lease.Processes[key] = ProcessInfo{key, options_.clock()};
  e->encoded.clear();
  persistLocked();
  return {};
}

base::Status Store::Remove(std::string_view leaseID, std::string_view pid) {
  std::lock_guard lock(mu);
  auto it = leases.find(leaseID);
  if (it == leases.end()) return base::Fail(notFound(leaseID));
  auto& procs = it->second.lease.Processes;
  if (auto p = procs.find(std::string(pid)); p != procs.end()) {
    procs.erase(p);
    it->second.encoded.clear();
  }
  if (procs.empty()) leases.erase(it);
  persistLocked();
  return {};
}

base::Status Store::ForceRemove(std::string_view leaseID) {
  std::lock_guard lock(mu);
  auto it = leases.find(leaseID);
  if (it == leases.end()) return base::Fail(notFound(leaseID));
  leases.erase(it);
  persistLocked();
  return {};
}

int64_t Store::ForceRemoveByMachine(std::string_view product, std::string_view machineID) {
  std::lock_guard lock(mu);
  int64_t removed = 0;
  for (auto it = leases.begin(); it != leases.end();) {
    const Lease& l = it->second.lease;
    if (l.MachineID == machineID && (product.empty() || l.Product == product)) {
      it = leases.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) persistLocked();
  return removed;
}

int64_t Store::CountFloatingByProduct(std::string_view product) {
  std::lock_guard lock(mu);
  int64_t count = 0;
  for (const auto& [id, e] : leases) {
    if (e.lease.Product == product && e.lease.LeaseType == kFloating) ++count;
  }
  return count;
}

std::vector<Lease> Store::ListByProduct(std::string_view product) {
  std::lock_guard lock(mu);
  std::vector<Lease> out;
  for (const auto& [id, e] : leases) {
    if (e.lease.Product == product) out.push_back(e.lease);
  }
  return out;
}

std::vector<Lease> Store::ListAll() {
  std::lock_guard lock(mu);
  std::vector<Lease> out;
  out.reserve(leases.size());
  for (const auto& [id, e] : leases) {
    out.push_back(e.lease);
  }
  return out;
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
  std::lock_guard lock(mu);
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
        e.encoded.clear();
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
      it = leases.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    ReapedCount.fetch_add(removed);
    persistLocked();
  }
}

void Store::persistLocked() {
  if (filePath.empty()) return;
  // Each lease's text is kept as it stands inside the indented array, so only the leases
  // changed since the last rewrite are encoded again.
  std::string& out = fileBuf_;
  out.clear();
  out += '[';
  bool first = true;
  for (auto& [id, e] : leases) {
    if (e.encoded.empty()) {
      std::string scratch;
      base::json::Writer w(scratch, 2);
      w.BeginArray();
      WriteLease(w, e.lease);
      // Drop the "[\n  " that opened the array; what is left is the element's own text.
      e.encoded.assign(scratch, 4);
    }
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += e.encoded;
  }
  if (!first) out += '\n';
  out += ']';

  if (auto st = fsutil::MkdirAll(fsutil::DirName(filePath), 0755); !st) {
    logger.Error("failed to create persistence directory", {{"error", st.error()}});
    return;
  }
  const std::string tmp = filePath + ".tmp";
  if (auto st = fsutil::WriteFile(tmp, out, 0644); !st) {
    logger.Error("failed to write persistence file", {{"error", st.error()}});
    return;
  }
  if (std::rename(tmp.c_str(), filePath.c_str()) != 0) {
    int err = errno;
    logger.Error("failed to rename persistence file",
                 {{"error", base::ErrnoError("rename", tmp + " " + filePath, err)}});
  }
}

void Store::load() {
  auto data = fsutil::ReadFile(filePath);
  if (!data) {
    if (data.error().notExist) return;
    logger.Error("failed to read persistence file", {{"error", data.error().err}});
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
      std::string t = "json: cannot unmarshal ";
      t += root.is_object() ? "object" : root.is_string() ? "string" : "value";
      t += " into a list of leases";
      logger.Error("failed to parse persistence file", {{"error", t}});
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
    std::string id = l.ID;
    Entry& e = leases[id];
    e.lease = std::move(l);
    e.encoded.clear();
  }
  logger.Info("loaded persisted leases", {{"count", static_cast<int64_t>(count)}});
}

}  // namespace store
