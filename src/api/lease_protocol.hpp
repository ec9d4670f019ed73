// Pieces of the lease protocol that tests and other handlers reach: lease IDs and the
// building of a new lease for a checkout.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/secure.hpp"
#include "base/time.hpp"
#include "store/lease.hpp"

namespace api {

// The longest text a lease-protocol request field may hold, in bytes.
inline constexpr std::size_t kMaxFieldBytes = 1024;

struct checkoutRequest {
  std::string product;
  std::string user;
  std::string machine_id;
  std::string pid;
  std::string client_time;
};

// Fills `out` with `n` cryptographically secure random bytes.
using RandomFunc = std::function<base::Status(void* out, std::size_t n)>;

// A fresh random (version 4) UUID in lower-case 8-4-4-4-12 form; fails when the random
// source does, for no lease ID may be handed out without it.
base::Result<std::string> newLeaseID(const RandomFunc& random = base::RandomBytes);

// The new lease for a checkout: a fresh ID, the request's user, machine and product, the
// chosen type, checked out `now` with the requesting process last seen at that instant.
base::Result<store::Lease> createLease(const checkoutRequest& req,
                                       const store::LeaseType& leaseType,
                                       const base::Time& now = base::Now(),
                                       const RandomFunc& random = base::RandomBytes);

}  // namespace api
