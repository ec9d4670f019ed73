// What the server asks of a lease store, whichever one keeps the leases: the lease file
// of a single server (`Store`) or a database that several servers share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/errors.hpp"
#include "store/lease.hpp"

namespace store {

class Store;

// How a store that several servers share sees itself; the file store is always healthy
// and never shared.
struct StoreHealth {
  bool shared = false;
  bool available = true;
  // This server's license set differs from that of another server seen recently.
  bool licenseSetDiffers = false;
};

// One lease as the replies that list every lease show it: its compact JSON text
// (WriteLease without indentation) with the product and type it is counted by, and the
// lease itself for the pages that show its fields. Never changed once made, so that any
// number of replies may hold it.
struct LeaseText {
  std::string product;
  std::string leaseType;
  std::string json;
  Lease lease;
};
using LeaseTextPtr = std::shared_ptr<const LeaseText>;

// Every lease, in lease ID order, as of one state of the store. `version` numbers the
// state: two lists with the same non-zero number hold the same texts, and a later state
// has a higher number. A store that cannot number its states answers 0.
struct LeaseTexts {
  uint64_t version = 0;
  // True when the store is still at the state the caller said it knows; `leases` is then
  // empty.
  bool unchanged = false;
  std::vector<LeaseTextPtr> leases;
};

// Why a lease left the store.
enum class LeaseEnd { CheckedIn, Reaped, Released };

// Told of every lease that takes a seat and of every lease that goes, once the change is
// made. `at` is the time of the change by the database's clock, for a store that several
// servers share (null: the change is being made now, and the calls come in its order).
// The calls must not call the store.
struct LeaseWatch {
  std::function<void(const Lease&, const base::Time* at)> started;
  std::function<void(const Lease&, LeaseEnd, const base::Time* at)> ended;
};

// The text of one lease, encoded afresh.
LeaseTextPtr MakeLeaseText(const Lease& lease);

// Thread safety: every call may come from any number of threads at once. Lists handed
// out are copies. Errors: ErrLeaseNotFound, ErrNoFloatingSeats, ErrTooManyProcesses as
// the file store has always answered them, ErrStoreUnavailable for an outage.
class LeaseStore {
 public:
  virtual ~LeaseStore() = default;

  // Ends the background work (the reaper); the operations keep working.
  virtual void Stop() = 0;
  virtual std::chrono::nanoseconds LeaseTTL() const = 0;

  virtual base::Result<CheckoutResult> Checkout(Lease lease, int64_t maxFloatingSeats) = 0;
  // With `facts`, the lease's ID, user, machine, product and type are copied out.
  virtual base::Status Heartbeat(std::string_view leaseID, std::string_view pid, Lease* facts) = 0;
  virtual base::Status Remove(std::string_view leaseID, std::string_view pid) = 0;
  virtual base::Status ForceRemove(std::string_view leaseID) = 0;
  // Every lease of the machine, of `product` only unless it is empty; returns how many.
  virtual base::Result<int64_t> ForceRemoveByMachine(std::string_view product,
                                                     std::string_view machineID) = 0;
  virtual base::Result<std::vector<Lease>> ListByProduct(std::string_view product) = 0;
  virtual base::Result<std::vector<Lease>> ListAll() = 0;
  virtual base::Result<std::size_t> Count() = 0;
  // Every lease as kept texts, for the replies that list them all. `known` is the state
  // the caller already holds the texts of (0: none); when the store is still at it, the
  // answer only says so. Like ListAll, it returns once the lease file holds what it shows.
  // This default encodes every lease of ListAll afresh and numbers nothing.
  virtual base::Result<LeaseTexts> ListTexts(uint64_t known);
  // Whether the store still answers within `within` (a service watchdog's question: a
  // store stuck under its own lock answers false).
  virtual bool LockAnswers(std::chrono::nanoseconds within) = 0;
  // Leases this server's reaper removed since it started.
  virtual int64_t ReapedTotal() const = 0;

  // Records the digest of the license set this server loaded, for comparison with the
  // other servers sharing the store. The file store has no one to compare with.
  virtual void RecordLicenseSet(const std::string& digest) { (void)digest; }
  virtual StoreHealth Health() { return {}; }
  // Hands the leases held now to `begin` and installs the watch it returns; the watch
  // sees every change after that list. A store that several servers share hands over no
  // list (every server's leases are in the database, not in this server) and tells the
  // watch of this server's changes only.
  virtual void Watch(const std::function<LeaseWatch(const std::vector<Lease>& held)>& begin) = 0;
};

// The lease-file store behind the interface.
std::shared_ptr<LeaseStore> FileLeaseStore(std::shared_ptr<Store> store);

}  // namespace store
