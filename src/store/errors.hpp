// The errors every lease store answers with, recognised by identity (base::Is): the
// handlers choose their replies by these, whichever store made them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace store {

inline constexpr std::string_view kNoFloatingSeats = "no floating seats available";
inline constexpr std::string_view kTooManyProcesses =
    "too many processes on one lease (at most 1000)";
// The text of the 503 reply while the store cannot reach where it keeps the leases.
inline constexpr std::string_view kStoreUnavailable = "lease store unavailable";

// The most processes one lease holds; a checkout or heartbeat that would add one more is
// refused and changes nothing.
inline constexpr std::size_t kMaxProcessesPerLease = 1000;

// The seat limit refused a new floating lease.
extern const base::Error ErrNoFloatingSeats;  // kNoFloatingSeats
// An unknown lease ID; LeaseNotFound's error names the ID and wraps this value.
extern const base::Error ErrLeaseNotFound;  // "lease not found"
// A new process would go past kMaxProcessesPerLease.
extern const base::Error ErrTooManyProcesses;  // kTooManyProcesses
// The store could not be reached, and the operation changed nothing that was
// acknowledged.
extern const base::Error ErrStoreUnavailable;  // kStoreUnavailable

// "lease <id> not found", wrapping ErrLeaseNotFound.
base::Error LeaseNotFound(std::string_view leaseID);

}  // namespace store
