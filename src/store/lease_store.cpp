// The lease-file store behind the lease store interface.
#include "store/lease_store.hpp"

#include "store/store.hpp"

namespace store {

// Product and type are copied out so that replies can count the lease without parsing its JSON.
// The JSON is encoded once here, with 256 bytes reserved as a first guess. A copy of the lease is
// kept for the pages that show its fields.
LeaseTextPtr MakeLeaseText(const Lease& lease) {
  auto t = std::make_shared<LeaseText>();
  t->product = lease.Product;
  t->leaseType = lease.LeaseType;
  t->json.reserve(256);
  base::json::Writer w(t->json);
  WriteLease(w, lease);
  t->lease = lease;
  return t;
}

// This default ignores `known`. It leaves version at 0 and unchanged false, so every call encodes
// and returns all leases afresh, in the order ListAll gives.
base::Result<LeaseTexts> LeaseStore::ListTexts(uint64_t) {
  auto all = ListAll();
  if (!all) return base::Fail(all.error());
  LeaseTexts out;
  out.leases.reserve(all->size());
  for (const auto& l : *all)
    out.leases.push_back(MakeLeaseText(l));
  return out;
}

namespace {

// Each call is forwarded to the shared Store, which does the work. Holding a shared_ptr keeps the
// Store alive for as long as this wrapper lives.
class fileLeaseStore final : public LeaseStore {
 public:
  explicit fileLeaseStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}

  void Stop() override { s_->Stop(); }
  std::chrono::nanoseconds LeaseTTL() const override { return s_->LeaseTTL(); }
  base::Result<CheckoutResult> Checkout(Lease lease, int64_t maxFloatingSeats) override {
    return s_->Checkout(std::move(lease), maxFloatingSeats);
  }
  base::Status Heartbeat(std::string_view leaseID, std::string_view pid, Lease* facts) override {
    return s_->Heartbeat(leaseID, pid, facts);
  }
  base::Status Remove(std::string_view leaseID, std::string_view pid) override {
    return s_->Remove(leaseID, pid);
  }
  base::Status ForceRemove(std::string_view leaseID) override { return s_->ForceRemove(leaseID); }
  base::Result<int64_t> ForceRemoveByMachine(std::string_view product,
                                             std::string_view machineID) override {
    return s_->ForceRemoveByMachine(product, machineID);
  }
  base::Result<std::vector<Lease>> ListByProduct(std::string_view product) override {
    return s_->ListByProduct(product);
  }
  base::Result<std::vector<Lease>> ListAll() override { return s_->ListAll(); }
  base::Result<std::size_t> Count() override { return s_->Count(); }
  // The Store's own ListTexts is called, not the interface's default, so its version and unchanged
  // answers pass through.
  base::Result<LeaseTexts> ListTexts(uint64_t known) override { return s_->ListTexts(known); }
  bool LockAnswers(std::chrono::nanoseconds within) override { return s_->LockAnswers(within); }
  // This reads the Store's ReapedCount counter directly, since the Store has no method for it.
  int64_t ReapedTotal() const override { return s_->ReapedCount.load(); }
  void Watch(const std::function<LeaseWatch(const std::vector<Lease>& held)>& begin) override {
    s_->Watch(begin);
  }

 private:
  std::shared_ptr<Store> s_;
};

}  // namespace

// The returned store shares ownership of `store` with the caller.
std::shared_ptr<LeaseStore> FileLeaseStore(std::shared_ptr<Store> store) {
  return std::make_shared<fileLeaseStore>(std::move(store));
}

}  // namespace store
