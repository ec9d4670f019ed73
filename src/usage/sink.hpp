// Where the seat log's writer keeps its events and where reports read them back: the
// daily files of one server, or a table that every server sharing a database writes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "usage/event.hpp"
#include "usage/replay.hpp"

namespace usage {

// Called by the seat log's one writer thread only (Write, Snapshot, OpenAtEnd), and by
// any number of readers at once (Read).
class Sink {
 public:
  virtual ~Sink() = default;

  // Keeps the batch, in its order; returns how many events could not be kept, with the
  // reason in `error`.
  virtual std::size_t Write(std::vector<Event>& batch, std::string& error) = 0;
  // Hands `fn` the events of the local days `from` through `to` in time order, preceded
  // by those that tell what was open when `from` began. Each is valid for the call only.
  virtual base::Status Read(base::Date from, base::Date to,
                            const std::function<void(const EventView&)>& fn) = 0;

  // The leases the kept log had open where it ends (for a log that keeps its own
  // snapshots of the open leases).
  virtual std::vector<HeldLease> OpenAtEnd() { return {}; }
  // True for a sink that records the open leases itself, from the leases of every server;
  // the seat log then asks it for a snapshot at start and every hour instead of writing
  // its own.
  virtual bool TakesSnapshots() const { return false; }
  // Records the open leases now; `first` is the one at the seat log's start. Returns
  // false with the reason in `error` when the snapshot could not be kept.
  virtual bool Snapshot(bool first, std::string& error) {
    (void)first;
    (void)error;
    return true;
  }
};

// User names and machine IDs of `e` (and of its leases) as keyed hashes under `key`.
void HashNames(const std::string& key, Event& e);
// A new hashing key: 32 random bytes as 64 hexadecimal digits; nothing without
// randomness.
std::optional<std::string> NewHashKey();

}  // namespace usage
