// The seat log read back as what it records: the time each lease held its seat and
// the denied checkouts. Snapshots fill in what the events before a range or lost events
// leave out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "usage/event.hpp"

namespace usage {

// One lease's time on its seat; `end` is SysNanos::max() while it is still held. It
// keeps the lease's product and user, all a report reads: a 90-day report holds
// hundreds of thousands of these.
struct SeatInterval {
  std::string product;
  std::string user;
  base::SysNanos start{};
  base::SysNanos end{};
};

// A lease still held where the replayed events end.
struct HeldLease {
  std::string product;
  LeaseRef lease;
};

struct DeniedCheckout {
  std::string product;
  std::string reason;
  std::string user;
  base::SysNanos at{};
};

struct Replayed {
  // In the order the leases started; a deque, so that hundreds of thousands are never
  // moved as it grows.
  std::deque<SeatInterval> intervals;
  std::vector<DeniedCheckout> denials;
  std::vector<HeldLease> held;  // in the order the leases started
};

// Replays events given in file order. A lease_end for a lease not open, or a lease_start
// for one already open, changes nothing. The in_use records that share one time form one
// snapshot of every open lease: a lease missing from it ends there (its end event was
// lost), a lease in it that was not open starts there.
class Replayer {
 public:
  // Seat intervals that end before `keepFrom` and denials before it are not kept; with
  // a `product`, only that product's are.
  explicit Replayer(base::SysNanos keepFrom = base::SysNanos::min(), std::string product = "");
  void Add(const EventView& e);
  void Add(const Event& e);
  Replayed Finish();

 private:
  struct openLease {
    std::size_t slot = 0;              // the index of its interval in `out_`
    uint64_t snapshot = 0;             // the last snapshot that listed it
    std::string machineID, leaseType;  // the rest of the lease, while it is held
  };
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Open leases by lease ID (random, so never shared between products).
  using OpenMap = std::unordered_map<std::string, openLease, hash, std::equal_to<>>;
  OpenMap::iterator start(std::string_view product, const LeaseView& lease, base::SysNanos t);
  void end(OpenMap::iterator it, base::SysNanos at);
  // Ends the leases the snapshot just read did not list.
  void endSnapshot();

  base::SysNanos keepFrom_;
  std::string product_;
  Replayed out_;
  OpenMap open_;
  // The in_use records that share one time are one snapshot, read record by record.
  bool inSnapshot_ = false;
  base::SysNanos snapshotAt_{};
  uint64_t snapshotSeq_ = 0;
  std::vector<std::size_t> freed_;  // slots of dropped intervals, for reuse
};

Replayed Replay(const std::vector<Event>& events);

}  // namespace usage
