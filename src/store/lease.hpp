// Leases and their processes, and the JSON form shared by the lease file and the
// status replies.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace store {

using LeaseType = std::string;

struct ProcessInfo {
  std::string PID;
  base::Time LastHeartbeat;
  // False only for a process read from a lease file entry without a heartbeat time (its
  // LastHeartbeat then holds the Unix epoch); every real time, the epoch included, has one.
  bool HasHeartbeat = true;
};

struct Lease {
  std::string ID;
  std::string User;
  std::string MachineID;
  std::string Product;
  std::string LeaseType;
  base::Time CheckedOutAt;
  // Keyed by PID; std::map keeps the PIDs in ascending byte order.
  std::map<std::string, ProcessInfo> Processes;
};

struct CheckoutResult {
  Lease lease;
  bool Existing = false;
};

// Writes the JSON form of `lease` (members in their fixed order) with `w`.
void WriteLease(base::json::Writer& w, const Lease& lease);

// Reads the JSON form of a lease (an object; unknown members are ignored, null leaves a
// field empty). A member of the wrong JSON type or a time that is not RFC 3339 text
// makes the whole value unreadable.
base::Result<Lease> ReadLease(const boost::json::value& v);

}  // namespace store
