// The errors every lease store answers with.
#include "store/errors.hpp"

#include <string>

namespace store {

// Three sentinels take their text from the k-prefixed constants, while the lease-not-found one has
// its own fixed text.
const base::Error ErrNoFloatingSeats = base::Error::New(std::string(kNoFloatingSeats));
const base::Error ErrLeaseNotFound = base::Error::New("lease not found");
const base::Error ErrTooManyProcesses = base::Error::New(std::string(kTooManyProcesses));
const base::Error ErrStoreUnavailable = base::Error::New(std::string(kStoreUnavailable));

// Builds per-lease text, for example "lease a1 not found" for id "a1", and wraps it around
// ErrLeaseNotFound.
base::Error LeaseNotFound(std::string_view leaseID) {
  std::string text = "lease ";
  text += leaseID;
  text += " not found";
  return base::Error::Wrap(std::move(text), ErrLeaseNotFound);
}

}  // namespace store
