// Replaying the seat log into seat intervals.
#include "usage/replay.hpp"

#include <algorithm>

namespace usage {

Replayer::Replayer(base::SysNanos keepFrom, std::string product)
    : keepFrom_(keepFrom), product_(std::move(product)) {}

// The slot is read before the erase because erasing invalidates `it`. Example: with keepFrom at
// the local midnight of day 10, a lease ended at 23:00 on day 9 frees its slot, and the next lease
// started overwrites that interval.
void Replayer::end(OpenMap::iterator it, base::SysNanos at) {
  const std::size_t slot = it->second.slot;
  open_.erase(it);
  out_.intervals[slot].end = at;
  // Intervals over before the range are of no use: their slot takes the next one.
  if (at < keepFrom_) freed_.push_back(slot);
}

// Opens an interval that runs until SysNanos::max(), reusing the last freed slot if there is one,
// else appending. The new entry's snapshot number is 0, so a caller inside a snapshot must stamp
// it.
Replayer::OpenMap::iterator Replayer::start(std::string_view product, const LeaseView& lease,
                                            base::SysNanos t) {
  SeatInterval in{std::string(product), std::string(lease.user), t, base::SysNanos::max()};
  std::size_t slot = out_.intervals.size();
  if (!freed_.empty()) {
    slot = freed_.back();
    freed_.pop_back();
    out_.intervals[slot] = std::move(in);
  } else {
    out_.intervals.push_back(std::move(in));
  }
  return open_
      .emplace(std::string(lease.lease_id),
               openLease{slot, 0, std::string(lease.machine_id), std::string(lease.lease_type)})
      .first;
}

void Replayer::Add(const Event& e) {
  EventView v;
  ViewOf(e, v);
  Add(v);
}

// An in_use record at another time, or any other event, first closes the current snapshot.
// Unlisted leases therefore end at the snapshot's time before this event applies. snapshotSeq_
// grows once per snapshot, not once per record.
void Replayer::Add(const EventView& e) {
  const base::SysNanos t = e.time.wall;
  if (inSnapshot_ && (e.event != kInUse || t != snapshotAt_)) endSnapshot();
  if (e.event == kInUse) {
    if (!inSnapshot_) {
      inSnapshot_ = true;
      snapshotAt_ = t;
      ++snapshotSeq_;
    }
    // The product filter comes after the snapshot bookkeeping, so other products' in_use records
    // still mark where a snapshot begins and ends.
    if (!product_.empty() && e.product != product_) return;
    for (const auto& l : e.leases) {
      auto it = open_.find(l.lease_id);
      if (it == open_.end()) it = start(e.product, l, t);
      it->second.snapshot = snapshotSeq_;
    }
    return;
  }
  if (!product_.empty() && e.product != product_) return;
  if (e.event == kLeaseStart) {
    if (!open_.contains(e.lease.lease_id)) start(e.product, e.lease, t);
  } else if (e.event == kLeaseEnd) {
    auto it = open_.find(e.lease.lease_id);
    // An end is applied only when its product matches the one the interval was opened with.
    if (it != open_.end() && out_.intervals[it->second.slot].product == e.product) end(it, t);
  } else if (e.event == kDenied) {
    // Denials before the range are not kept, unlike intervals, which need the earlier events to
    // rebuild what was open.
    if (t >= keepFrom_) {
      out_.denials.push_back(
          {std::string(e.product), std::string(e.reason), std::string(e.lease.user), t});
    }
  }
}

void Replayer::endSnapshot() {
  inSnapshot_ = false;
  for (auto it = open_.begin(); it != open_.end();) {
    // `next` is taken first because end() erases `it`.
    auto next = std::next(it);
    if (it->second.snapshot != snapshotSeq_) end(it, snapshotAt_);
    it = next;
  }
}

// A snapshot still being read is closed first. Leases still open become held, ordered by slot.
Replayed Replayer::Finish() {
  if (inSnapshot_) endSnapshot();
  std::vector<std::pair<std::size_t, HeldLease>> held;
  held.reserve(open_.size());
  for (auto& [id, l] : open_) {
    const SeatInterval& in = out_.intervals[l.slot];
    held.push_back({l.slot, HeldLease{in.product, LeaseRef{id, in.user, std::move(l.machineID),
                                                           std::move(l.leaseType)}}});
  }
  open_.clear();
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [slot, h] : held)
    out_.held.push_back(std::move(h));
  // Slots freed and not taken again hold intervals from before the range.
  if (!freed_.empty()) {
    // Still-open intervals end at SysNanos::max() and are kept; only freed intervals that were
    // never overwritten are removed.
    std::erase_if(out_.intervals, [&](const SeatInterval& in) { return in.end < keepFrom_; });
    freed_.clear();
  }
  return std::move(out_);
}

// No range limit and no product filter, so every interval and denial is kept.
Replayed Replay(const std::vector<Event>& events) {
  Replayer r;
  for (const auto& e : events)
    r.Add(e);
  return r.Finish();
}

}  // namespace usage
