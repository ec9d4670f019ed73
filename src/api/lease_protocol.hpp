// Pieces of the lease protocol that tests and other handlers reach: lease IDs and the
// building of a new lease for a checkout.
#pragma once

#include <string>

#include "base/time.hpp"
#include "store/lease.hpp"

namespace api {

struct checkoutRequest {
  std::string product;
  std::string user;
  std::string machine_id;
  std::string pid;
  std::string client_time;
};

// A fresh random (version 4) UUID in lower-case 8-4-4-4-12 form.
std::string newLeaseID();

// The new lease for a checkout: a fresh ID, the request's user, machine and product, the
// chosen type, checked out `now` with the requesting process last seen at that instant.
store::Lease createLease(const checkoutRequest& req, const store::LeaseType& leaseType,
                         const base::Time& now = base::Now());

}  // namespace api
