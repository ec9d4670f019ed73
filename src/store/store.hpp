// The lease store: who holds which seat. One lock guards all lease state; every change
// is written through to the lease file before the operation that made it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/time.hpp"
#include "store/errors.hpp"
#include "store/lease.hpp"
#include "store/lease_store.hpp"

namespace store {

// How often the reaper runs.
inline constexpr std::chrono::nanoseconds kReapPeriod = std::chrono::seconds(30);

struct StoreOptions {
  std::chrono::nanoseconds reapPeriod = kReapPeriod;  // tests shorten it
  std::function<base::Time()> clock = base::Now;      // tests pin it
  // Where the lease file lives; null means the platform's file system. Tests hand in a
  // fault-injecting one. It must outlive the store.
  base::FileSystem* fs = nullptr;
};

namespace detail {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// Thread safety: every public call may come from any number of threads at once; one
// lock, `mu`, serialises them, and none of them calls back into the caller while holding
// it. Lists and results handed out are copies the store never touches again.
//
// Ownership and lifetime: built only by New and shared; it owns its leases, the lease
// file's writer and the reaper thread. Stop ends the reaper only: the operations keep
// working after it. The last reference going stops and joins the reaper, so nothing may
// still call into the store then.
class Store {
 public:
  using Options = StoreOptions;

  // Loads the lease file when `filePath` is not empty (empty: leases live in memory
  // only), then starts the reaper.
  static std::shared_ptr<Store> New(std::chrono::nanoseconds leaseTTL, std::string filePath,
                                    base::Logger logger, Options options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Ends the reaper; safe to call more than once.
  void Stop();
  std::chrono::nanoseconds LeaseTTL() const { return leaseTTL; }

  base::Result<CheckoutResult> Checkout(Lease lease, int64_t maxFloatingSeats);
  // With `facts`, the lease's ID, user, machine, product and type are copied out (its
  // processes are not).
  base::Status Heartbeat(std::string_view leaseID, std::string_view pid, Lease* facts = nullptr);
  base::Status Remove(std::string_view leaseID, std::string_view pid);
  base::Status ForceRemove(std::string_view leaseID);
  int64_t ForceRemoveByMachine(std::string_view product, std::string_view machineID);
  int64_t CountFloatingByProduct(std::string_view product);
  std::vector<Lease> ListByProduct(std::string_view product);
  std::vector<Lease> ListAll();
  // Every lease as its kept compact text, with the number of the store's state (see
  // LeaseStore::ListTexts). Only leases changed since they were last listed are encoded.
  // While changes are on their way to the lease file, the answer is the newest state the
  // file holds and that was answered, at once: it holds every acknowledged change and no
  // change that is not in the file yet. (The store keeps that state's texts only while
  // someone lists them: the first list after a quiet spell waits for the file.)
  LeaseTexts ListTexts(uint64_t known);
  // The number of leases, as ListAll().size() without the copies.
  std::size_t Count();
  // Whether the store lock can be taken within `within` (a watchdog's question: a store
  // stuck under its lock answers false).
  bool LockAnswers(std::chrono::nanoseconds within);
  // Hands the leases held now to `begin` and installs the watch it returns, in one step
  // under the lock, so that the watch sees every change after that list; the watch is
  // called under the lock, in the order of the changes, without times.
  void Watch(const std::function<LeaseWatch(const std::vector<Lease>& held)>& begin);

  std::atomic<int64_t> ReapedCount{0};

  // One reaping pass at the clock's current time (the reaper's body; tests call it).
  void reap();

 private:
  Store(std::chrono::nanoseconds leaseTTL, std::string filePath, base::Logger logger,
        Options options);
  // Every changing operation ends with this while it holds `lock`: the change gets the
  // next sequence number and the call returns once a lease-file write that began after
  // the change has finished (or failed and was logged). The writer thread writes outside
  // the lock, one write at a time, each carrying every change made before it began, so
  // changes that arrive during a write share the next one.
  void persistLocked(std::unique_lock<std::mutex>& lock);
  // Returns once the lease file holds every change up to `seq`. Answers that merely read
  // (lists, counts, unknown IDs, a full product) call it with the newest change they saw,
  // so that no answer shows a change that the file does not hold yet.
  void awaitFileLocked(std::unique_lock<std::mutex>& lock, uint64_t seq);
  // The writer thread: takes the state of the leases under the lock whenever changes
  // wait, writes it outside the lock and tells the waiting operations. It ends once the
  // store closes and every change is written.
  void writeLoop();
  // The whole lease file's text as the leases stand now, into `fileText_`.
  void encodeFileLocked();
  // Every lease's compact text as it stands now, numbered with `version_`.
  LeaseTexts textsLocked();
  void writeFile(std::string_view text);
  void load();
  void reapLoop();

  struct Entry {
    Lease lease;
    size_t slot = 0;  // index in slots_
    // The lease's compact text for ListTexts, dropped with every change like the slot's.
    LeaseTextPtr text;
  };
  using LeaseMap = std::map<std::string, Entry, std::less<>>;
  // One lease's JSON text as it stands in the lease file, kept so that a rewrite encodes
  // only the leases that changed since the last one. Empty while it has to be encoded
  // again (a change empties it; an encoded lease is never empty).
  struct Slot {
    Entry* entry;
    std::string text;
  };

  void endedLocked(const Lease& lease, LeaseEnd why) {
    if (watch_.ended) watch_.ended(lease, why, nullptr);
  }
  static std::string machineKey(std::string_view product, std::string_view machineID);
  // Stores `lease` under its ID (replacing a lease with that ID) and indexes it.
  Entry& putLocked(Lease lease);
  LeaseMap::iterator eraseLocked(LeaseMap::iterator it);
  // Encodes the slot's lease into its empty text.
  static void encodeSlot(Slot& slot);
  void changedLocked(Entry& e) {
    slots_[e.slot].text.clear();
    e.text.reset();
    ++version_;
  }

  std::mutex mu;
  LeaseMap leases;  // by lease ID
  std::vector<Slot> slots_;
  // Leases by product and machine (several only after a hand-edited lease file), and
  // the number of floating leases by product. Product, machine and type of a stored
  // lease never change, so only storing and deleting touch these.
  std::unordered_map<std::string, std::vector<Entry*>> byMachine_;
  std::unordered_map<std::string, int64_t, detail::StringHash, std::equal_to<>> floatingByProduct_;
  // Group commit: `changeSeq_` numbers the changes and `persistedSeq_` is the last change
  // that a finished write carried, both guarded by `mu`. `changed_` wakes the writer
  // thread, `persisted_` is signalled after every write; `closing_` (guarded by `mu`)
  // ends the writer once nothing is left to write.
  uint64_t changeSeq_ = 0;
  // Numbers the states of the leases for ListTexts: raised by every change, stored lease
  // and erased lease, with or without a lease file. Guarded by `mu`.
  uint64_t version_ = 1;
  uint64_t persistedSeq_ = 0;
  bool closing_ = false;
  std::condition_variable changed_;
  std::condition_variable persisted_;
  // The texts of the state that the last answered write carried, for ListTexts; null when
  // that write took none (nobody had listed them lately). Guarded by `mu`, as is the time
  // until which writes take the texts of their state (a list moves it on).
  std::shared_ptr<const LeaseTexts> answeredTexts_;
  std::chrono::steady_clock::time_point textsWantedUntil_;
  // The writer thread's own: the file's text, reused for every rewrite, and holds on the
  // files that writes replaced, dropped while the writer has nothing to do (writeLoop).
  std::string fileText_;
  std::deque<std::unique_ptr<base::FileHold>> retired_;
  std::chrono::nanoseconds leaseTTL;
  std::string filePath;
  base::Logger logger;
  base::OneShot stopCh;
  Options options_;
  LeaseWatch watch_;  // guarded by `mu`
  std::jthread reaper_;
  std::jthread writer_;  // runs while the store has a lease file
};

}  // namespace store
