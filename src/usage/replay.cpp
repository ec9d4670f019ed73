// Replaying the seat log into seat intervals.
#include "usage/replay.hpp"

#include <set>

namespace usage {

Replayer::Replayer(base::SysNanos keepFrom, std::string product)
    : keepFrom_(keepFrom), product_(std::move(product)) {}

void Replayer::end(OpenMap::iterator it, base::SysNanos at) {
  const std::size_t slot = it->second;
  open_.erase(it);
  SeatInterval& in = out_.intervals[slot];
  in.end = at;
  // Intervals over before the range are of no use: their slot takes the next one.
  if (at < keepFrom_) freed_.push_back(slot);
}

void Replayer::start(std::string product, LeaseRef lease, base::SysNanos t) {
  if (open_.contains(lease.lease_id)) return;
  std::string key = lease.lease_id;
  SeatInterval in{std::move(product), std::move(lease), t, base::SysNanos::max()};
  std::size_t slot = out_.intervals.size();
  if (!freed_.empty()) {
    slot = freed_.back();
    freed_.pop_back();
    out_.intervals[slot] = std::move(in);
  } else {
    out_.intervals.push_back(std::move(in));
  }
  open_.emplace(std::move(key), slot);
}

void Replayer::Add(Event e) {
  if (!snapshot_.empty() && (e.event != kInUse || e.time.wall != snapshot_.front().time.wall)) {
    applySnapshot();
  }
  if (e.event == kInUse) {
    snapshot_.push_back(std::move(e));
    return;
  }
  if (!product_.empty() && e.product != product_) return;
  const base::SysNanos t = e.time.wall;
  if (e.event == kLeaseStart) {
    start(std::move(e.product), std::move(e.lease), t);
  } else if (e.event == kLeaseEnd) {
    auto it = open_.find(e.lease.lease_id);
    if (it != open_.end() && out_.intervals[it->second].product == e.product) end(it, t);
  } else if (e.event == kDenied) {
    if (t >= keepFrom_) {
      out_.denials.push_back(
          {std::move(e.product), std::move(e.reason), std::move(e.lease.user), t});
    }
  }
}

void Replayer::applySnapshot() {
  std::vector<Event> batch;
  batch.swap(snapshot_);
  const base::SysNanos t = batch.front().time.wall;
  std::set<std::string, std::less<>> seen;
  for (auto& rec : batch) {
    if (!product_.empty() && rec.product != product_) continue;
    for (auto& l : rec.leases) {
      seen.insert(l.lease_id);
      start(rec.product, std::move(l), t);
    }
  }
  for (auto it = open_.begin(); it != open_.end();) {
    auto next = std::next(it);
    if (!seen.contains(it->first)) end(it, t);
    it = next;
  }
}

Replayed Replayer::Finish() {
  if (!snapshot_.empty()) applySnapshot();
  // Slots freed and not taken again hold intervals from before the range.
  if (!freed_.empty()) {
    std::erase_if(out_.intervals, [&](const SeatInterval& in) { return in.end < keepFrom_; });
    freed_.clear();
  }
  return std::move(out_);
}

Replayed Replay(const std::vector<Event>& events) {
  Replayer r;
  for (const auto& e : events)
    r.Add(e);
  return r.Finish();
}

}  // namespace usage
