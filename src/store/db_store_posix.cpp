// The database lease store on libpq. Every change is one transaction that first locks
// its product's row, so the seat limit and the one-lease-per-product-and-machine rule
// hold whatever number of servers change leases at once; heartbeats are stamped and the
// time-to-live judged by the database's clock.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/oneshot.hpp"
#include "base/secure.hpp"
#include "base/time.hpp"
#include "store/db_store.hpp"
#include "store/pq.hpp"
#include "store/store.hpp"

namespace store {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFloating = "floating";
// Connections one server keeps open at most; requests beyond wait for one.
constexpr std::size_t kMaxConnections = 8;
// Reconnecting after an outage: the first retry after this, doubling up to the maximum.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 5s;
// Another server counts in the license-set comparison while it was seen this recently.
constexpr auto kNodeFreshness = 10min;
// Key of the session lock that lets one server at a time create or migrate the schema.
constexpr std::string_view kMigrationLockKey = "4237310245";
// How long a change's token stays in the database: far longer than it takes to reconnect
// and look it up after a lost COMMIT reply.
constexpr std::string_view kChangeTokenLife = "10 minutes";
// How long looking a token up waits for the transaction that wrote it to end.
constexpr std::string_view kTokenLockTimeout = "10s";
// Attempts of a transaction that lost a deadlock or met a connection broken before it
// committed.
constexpr int kAttempts = 4;

// The schema, one step per version; the database records the version it holds.
constexpr std::string_view kMigrations[] = {
    R"sql(
CREATE TABLE calvorent_products (
  product text PRIMARY KEY
);
CREATE TABLE calvorent_leases (
  lease_id text PRIMARY KEY,
  username text NOT NULL,
  machine_id text NOT NULL,
  product text NOT NULL REFERENCES calvorent_products,
  lease_type text NOT NULL,
  checked_out_at text NOT NULL,
  UNIQUE (product, machine_id)
);
CREATE INDEX calvorent_leases_machine ON calvorent_leases (machine_id);
CREATE TABLE calvorent_processes (
  lease_id text NOT NULL REFERENCES calvorent_leases ON DELETE CASCADE,
  pid text NOT NULL,
  last_heartbeat timestamptz,
  PRIMARY KEY (lease_id, pid)
);
CREATE INDEX calvorent_processes_heartbeat ON calvorent_processes (last_heartbeat);
CREATE TABLE calvorent_nodes (
  node text PRIMARY KEY,
  license_digest text NOT NULL,
  seen_at timestamptz NOT NULL
);
CREATE TABLE calvorent_imports (
  source text PRIMARY KEY,
  leases bigint NOT NULL,
  imported_at timestamptz NOT NULL DEFAULT now()
);
)sql",
    // Names, machines, processes and IDs come from clients and may hold any bytes (a NUL,
    // invalid UTF-8) that `text` cannot: they are kept as the bytes they arrived as.
    R"sql(
ALTER TABLE calvorent_processes DROP CONSTRAINT calvorent_processes_lease_id_fkey;
ALTER TABLE calvorent_leases DROP CONSTRAINT calvorent_leases_product_fkey;
ALTER TABLE calvorent_products ALTER COLUMN product TYPE bytea USING convert_to(product, 'UTF8');
ALTER TABLE calvorent_leases
  ALTER COLUMN lease_id TYPE bytea USING convert_to(lease_id, 'UTF8'),
  ALTER COLUMN username TYPE bytea USING convert_to(username, 'UTF8'),
  ALTER COLUMN machine_id TYPE bytea USING convert_to(machine_id, 'UTF8'),
  ALTER COLUMN product TYPE bytea USING convert_to(product, 'UTF8'),
  ALTER COLUMN lease_type TYPE bytea USING convert_to(lease_type, 'UTF8');
ALTER TABLE calvorent_processes
  ALTER COLUMN lease_id TYPE bytea USING convert_to(lease_id, 'UTF8'),
  ALTER COLUMN pid TYPE bytea USING convert_to(pid, 'UTF8');
ALTER TABLE calvorent_leases ADD FOREIGN KEY (product) REFERENCES calvorent_products;
ALTER TABLE calvorent_processes ADD FOREIGN KEY (lease_id) REFERENCES calvorent_leases
  ON DELETE CASCADE;
)sql",
    // Every change leaves its token, so that a change whose COMMIT reply was lost can be
    // looked up; tokens are kept for kChangeTokenLife.
    R"sql(
CREATE TABLE calvorent_changes (
  token bytea PRIMARY KEY,
  made_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX calvorent_changes_made_at ON calvorent_changes (made_at);
)sql",
    // The seat log of every server: lease starts and ends stamped by the database's clock,
    // denied checkouts, and snapshots of the open leases (one row per lease, and one
    // without a lease that marks the snapshot), claimed once per hour by one server; the
    // key that hashes user names and machine IDs when a site keeps none.
    R"sql(
CREATE TABLE calvorent_usage_events (
  id bigserial PRIMARY KEY,
  at timestamptz NOT NULL,
  event text NOT NULL,
  product bytea NOT NULL,
  lease_id bytea,
  username bytea,
  machine_id bytea,
  lease_type bytea,
  reason text
);
CREATE INDEX calvorent_usage_events_at ON calvorent_usage_events (at, id);
CREATE INDEX calvorent_usage_events_in_use ON calvorent_usage_events (at) WHERE event = 'in_use';
CREATE TABLE calvorent_usage_snapshots (
  hour timestamptz PRIMARY KEY
);
CREATE TABLE calvorent_usage_key (
  id integer PRIMARY KEY CHECK (id = 1),
  key text NOT NULL
);
)sql",
};

// What a statement that takes or ends a lease returns for the watch: the database's clock
// at the change, in microseconds since the epoch, taken under the product's lock, so the
// changes of one product are stamped in their order whichever server makes them; and the
// facts of each lease ended (see endedLeases).
constexpr std::string_view kStartedColumns =
    " RETURNING (extract(epoch FROM clock_timestamp()) * 1000000)::bigint";
constexpr std::string_view kEndedColumns =
    " RETURNING lease_id, username, machine_id, product, lease_type, "
    "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint";

// SQLSTATE classes and codes this store reacts to.
bool connectionState(std::string_view state) {
  // 08: connection exceptions; 57P01..57P03: the server is shutting down or starting.
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}
bool retryState(std::string_view state) {
  return state == "40001" || state == "40P01";
}

using rows = pq::Rows;

// What a failed statement means to the transaction that ran it.
enum class failure { None, Retry, Unavailable, Other };

// Settles what became of a change whose COMMIT was sent but whose reply never came.
class commitOutcome {
 public:
  // A token no other change has used.
  virtual std::string NewToken() = 0;
  // Whether the change that wrote `token` committed; nothing when that cannot be known
  // (the database is unreachable).
  virtual std::optional<bool> Committed(std::string_view token) = 0;

 protected:
  ~commitOutcome() = default;
};

// One borrowed connection and the transaction on it. Parameters travel in binary form,
// their type taken from where the statement uses them (a `bytea` column, or a cast such
// as `$1::text`), so their bytes reach the database exactly and never become SQL.
class session {
 public:
  session(PGconn* c, commitOutcome& outcome) : c_(c), outcome_(outcome) {}

  base::Result<rows> Exec(const char* sql, std::initializer_list<std::string_view> params = {}) {
    const bool commit = std::string_view(sql) == "COMMIT";
    if (commit) commitSent_ = true;
    rows result = pq::Exec(c_, sql, std::span(params.begin(), params.size()));
    if (result.Ok()) return result;
    const char* code =
        result.Raw() == nullptr ? nullptr : PQresultErrorField(result.Raw(), PG_DIAG_SQLSTATE);
    std::string_view state = code == nullptr ? "" : code;
    std::string text = pq::ErrorText(c_, result);
    if (PQstatus(c_) != CONNECTION_OK || connectionState(state)) {
      // A change whose commit went out may have been made: it is not retried, and the
      // caller, who hears 503, was never told it was.
      failure_ = commitSent_ ? failure::Unavailable : failure::Retry;
      broken_ = true;
      return base::Fail(base::Error::Wrap(std::move(text), ErrStoreUnavailable));
    }
    failure_ = retryState(state) ? failure::Retry : failure::Other;
    return base::Fail(base::Error::Prefix("database", base::Error::New(std::move(text))));
  }

  base::Status Begin() {
    commitSent_ = false;
    if (auto r = Exec("BEGIN"); !r) return std::unexpected(r.error());
    return {};
  }
  base::Status Commit() {
    if (auto r = Exec("COMMIT"); !r) return std::unexpected(r.error());
    return {};
  }
  // Commits a change that callers hear of. The change leaves a token in the same
  // transaction; when the connection breaks after the COMMIT went out, the token tells
  // whether it took effect: if it did, this succeeds and the caller gets its real reply;
  // if not, the transaction runs again; if that cannot be known, the caller hears 503.
  base::Status CommitChange() {
    const std::string token = outcome_.NewToken();
    if (auto r = Exec("INSERT INTO calvorent_changes (token) VALUES ($1)", {token}); !r) {
      return std::unexpected(r.error());
    }
    auto r = Exec("COMMIT");
    if (r || failure_ != failure::Unavailable) {
      if (r) return {};
      return std::unexpected(r.error());
    }
    const std::optional<bool> committed = outcome_.Committed(token);
    if (committed && *committed) {
      failure_ = failure::None;
      return {};
    }
    if (committed) failure_ = failure::Retry;
    return std::unexpected(r.error());
  }
  // Locks the product's row for the rest of the transaction, creating it if need be.
  base::Status LockProduct(std::string_view product) {
    if (auto r = Exec("INSERT INTO calvorent_products (product) VALUES ($1) ON CONFLICT DO NOTHING",
                      {product});
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = Exec("SELECT 1 FROM calvorent_products WHERE product = $1 FOR UPDATE", {product});
        !r) {
      return std::unexpected(r.error());
    }
    return {};
  }

  PGconn* Conn() const { return c_; }
  failure Failure() const { return failure_; }
  bool Broken() const { return broken_ || PQstatus(c_) != CONNECTION_OK; }

 private:
  PGconn* c_;
  commitOutcome& outcome_;
  bool commitSent_ = false;
  bool broken_ = false;
  failure failure_ = failure::None;
};

// A time the database wrote as microseconds since the epoch, in the local zone.
base::Time fromMicros(int64_t micros) {
  return base::InLocal(base::SysNanos(std::chrono::microseconds(micros)));
}

std::string micros(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The columns every lease query selects, in this order, and the rows turned into leases
// (one row per process, or one with null process columns for a lease without any).
constexpr std::string_view kLeaseColumns =
    "SELECT l.lease_id, l.username, l.machine_id, l.product, l.lease_type, l.checked_out_at, "
    "p.pid, (extract(epoch FROM p.last_heartbeat) * 1000000)::bigint "
    "FROM calvorent_leases l LEFT JOIN calvorent_processes p ON p.lease_id = l.lease_id ";

std::vector<Lease> leasesOf(const rows& r) {
  std::vector<Lease> out;
  for (int i = 0; i < r.Count(); ++i) {
    std::string id = r.Bytes(i, 0);
    if (out.empty() || out.back().ID != id) {
      Lease l;
      l.ID = std::move(id);
      l.User = r.Bytes(i, 1);
      l.MachineID = r.Bytes(i, 2);
      l.Product = r.Bytes(i, 3);
      l.LeaseType = r.Bytes(i, 4);
      if (auto t = base::ParseRFC3339(r.Text(i, 5))) l.CheckedOutAt = *t;
      out.push_back(std::move(l));
    }
    if (r.Null(i, 6)) continue;
    ProcessInfo p;
    p.PID = r.Bytes(i, 6);
    if (r.Null(i, 7)) {
      p.HasHeartbeat = false;
    } else {
      p.LastHeartbeat = fromMicros(r.Int(i, 7));
    }
    std::string key = p.PID;
    out.back().Processes.emplace(std::move(key), std::move(p));
  }
  return out;
}

// The leases a statement ending with kEndedColumns removed, with the time of each end.
std::vector<std::pair<Lease, base::Time>> endedLeases(const rows& r) {
  std::vector<std::pair<Lease, base::Time>> out;
  for (int i = 0; i < r.Count(); ++i) {
    Lease l;
    l.ID = r.Bytes(i, 0);
    l.User = r.Bytes(i, 1);
    l.MachineID = r.Bytes(i, 2);
    l.Product = r.Bytes(i, 3);
    l.LeaseType = r.Bytes(i, 4);
    out.emplace_back(std::move(l), fromMicros(r.Int(i, 5)));
  }
  return out;
}

class databaseStore final : public LeaseStore, commitOutcome {
 public:
  explicit databaseStore(DatabaseStoreOptions o) : o_(std::move(o)) {
    unsigned char prefix[8] = {};
    if (!base::RandomBytes(prefix, sizeof prefix)) {
      // Without randomness the time and process make the tokens of this run unlike any
      // other's.
      const auto t = std::chrono::system_clock::now().time_since_epoch().count();
      std::memcpy(prefix, &t, std::min(sizeof t, sizeof prefix));
      const auto pid = static_cast<uint32_t>(getpid());
      for (std::size_t i = 0; i < sizeof pid; ++i)
        prefix[i] ^= static_cast<unsigned char>(pid >> (8 * i));
    }
    tokenPrefix_.assign(reinterpret_cast<const char*>(prefix), sizeof prefix);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    node_ = std::string(host) + "/" + o_.addr;
    // The reaper looks often enough for a short time-to-live, and at most as seldom as
    // the file store's.
    reapPeriod_ = std::clamp<std::chrono::nanoseconds>(o_.leaseTTL / 4, 100ms, kReapPeriod);
  }
  ~databaseStore() override {
    Stop();
    if (reaper_.joinable()) reaper_.join();
    for (PGconn* c : idle_)
      PQfinish(c);
  }

  base::Status Start() {
    auto migrated = withSession([&](session& s) { return migrate(s); });
    if (!migrated) return migrated;
    reaper_ = std::jthread([this] { reapLoop(); });
    return {};
  }

  void Stop() override { stopCh_.Raise(); }
  std::chrono::nanoseconds LeaseTTL() const override { return o_.leaseTTL; }
  // No lock of this store is held across a wait on the database; a slow or unreachable
  // database is an outage (503), which restarting this server would not mend.
  bool LockAnswers(std::chrono::nanoseconds) override { return true; }
  int64_t ReapedTotal() const override { return reaped_.load(); }

  base::Result<CheckoutResult> Checkout(Lease lease, int64_t maxFloatingSeats) override {
    std::optional<base::Time> startedAt;
    auto result = withSession([&](session& s) -> base::Result<CheckoutResult> {
      startedAt.reset();
      if (auto st = s.Begin(); !st) return std::unexpected(st.error());
      if (auto st = s.LockProduct(lease.Product); !st) return std::unexpected(st.error());
      auto held =
          s.Exec("SELECT lease_id FROM calvorent_leases WHERE product = $1 AND machine_id = $2",
                 {lease.Product, lease.MachineID});
      if (!held) return std::unexpected(held.error());
      std::string id;
      bool existing = held->Count() > 0;
      if (existing) {
        // Joining the machine's lease never takes a seat.
        id = held->Bytes(0, 0);
        auto pids = s.Exec("SELECT pid FROM calvorent_processes WHERE lease_id = $1", {id});
        if (!pids) return std::unexpected(pids.error());
        std::set<std::string> have;
        for (int i = 0; i < pids->Count(); ++i)
          have.insert(pids->Bytes(i, 0));
        std::size_t total = have.size();
        for (const auto& [key, p] : lease.Processes) {
          if (!have.contains(p.PID)) ++total;
        }
        if (total > kMaxProcessesPerLease) return base::Fail(ErrTooManyProcesses);
      } else {
        if (maxFloatingSeats > 0 && lease.LeaseType == kFloating) {
          auto n =
              s.Exec("SELECT count(*) FROM calvorent_leases WHERE product = $1 AND lease_type = $2",
                     {lease.Product, kFloating});
          if (!n) return std::unexpected(n.error());
          if (n->Int(0, 0) >= maxFloatingSeats) return base::Fail(ErrNoFloatingSeats);
        }
        id = lease.ID;
        const std::string at = base::FormatRFC3339(lease.CheckedOutAt);
        const std::string sql =
            "INSERT INTO calvorent_leases (lease_id, username, machine_id, product, lease_type, "
            "checked_out_at) VALUES ($1, $2, $3, $4, $5, $6)" +
            std::string(kStartedColumns);
        auto r = s.Exec(sql.c_str(),
                        {id, lease.User, lease.MachineID, lease.Product, lease.LeaseType, at});
        if (!r) return std::unexpected(r.error());
        startedAt = fromMicros(r->Int(0, 0));
      }
      for (const auto& [key, p] : lease.Processes) {
        if (auto st = stamp(s, id, p.PID); !st) return std::unexpected(st.error());
      }
      auto got = s.Exec(
          (std::string(kLeaseColumns) + "WHERE l.lease_id = $1 ORDER BY p.pid").c_str(), {id});
      if (!got) return std::unexpected(got.error());
      if (auto st = s.CommitChange(); !st) return std::unexpected(st.error());
      auto leases = leasesOf(*got);
      if (leases.empty()) return base::Fail(LeaseNotFound(id));
      return CheckoutResult{std::move(leases.front()), existing};
    });
    if (result && !result->Existing && startedAt) {
      if (auto w = watch(); w && w->started) w->started(result->lease, &*startedAt);
    }
    return result;
  }

  base::Status Heartbeat(std::string_view leaseID, std::string_view pid, Lease* facts) override {
    return withSession([&](session& s) -> base::Status {
      // A known process: one row changes, no lock on the product is needed (the reaper
      // deletes a row only while it is older than the time-to-live).
      auto r = s.Exec(
          "UPDATE calvorent_processes p SET last_heartbeat = now() FROM calvorent_leases l "
          "WHERE p.lease_id = $1 AND p.pid = $2 AND l.lease_id = p.lease_id "
          "RETURNING l.username, l.machine_id, l.product, l.lease_type",
          {leaseID, pid});
      if (!r) return std::unexpected(r.error());
      if (r->Count() == 0) {
        // A new process of the lease, or no such lease.
        if (auto st = s.Begin(); !st) return st;
        auto product = productOf(s, leaseID);
        if (!product) return std::unexpected(product.error());
        if (auto st = s.LockProduct(*product); !st) return st;
        r = s.Exec(
            "SELECT username, machine_id, product, lease_type, "
            "(SELECT count(*) FROM calvorent_processes WHERE lease_id = $1), "
            "EXISTS (SELECT 1 FROM calvorent_processes WHERE lease_id = $1 AND pid = $2) "
            "FROM calvorent_leases WHERE lease_id = $1",
            {leaseID, pid});
        if (!r) return std::unexpected(r.error());
        if (r->Count() == 0) return base::Fail(LeaseNotFound(leaseID));
        if (r->Int(0, 4) >= static_cast<int64_t>(kMaxProcessesPerLease) && r->Text(0, 5) != "t") {
          return base::Fail(ErrTooManyProcesses);
        }
        if (auto st = stamp(s, leaseID, pid); !st) return st;
        if (auto st = s.CommitChange(); !st) return st;
      }
      if (facts != nullptr) {
        facts->ID = std::string(leaseID);
        facts->User = r->Bytes(0, 0);
        facts->MachineID = r->Bytes(0, 1);
        facts->Product = r->Bytes(0, 2);
        facts->LeaseType = r->Bytes(0, 3);
      }
      return {};
    });
  }

  base::Status Remove(std::string_view leaseID, std::string_view pid) override {
    std::optional<rows> gone;
    auto done = withSession([&](session& s) -> base::Status {
      gone.reset();
      if (auto st = lockLeaseProduct(s, leaseID); !st) return st;
      if (auto r = s.Exec("DELETE FROM calvorent_processes WHERE lease_id = $1 AND pid = $2",
                          {leaseID, pid});
          !r) {
        return std::unexpected(r.error());
      }
      const std::string sql =
          "DELETE FROM calvorent_leases l WHERE lease_id = $1 AND NOT EXISTS "
          "(SELECT 1 FROM calvorent_processes p WHERE p.lease_id = l.lease_id)" +
          std::string(kEndedColumns);
      auto r = s.Exec(sql.c_str(), {leaseID});
      if (!r) return std::unexpected(r.error());
      gone = std::move(*r);
      return s.CommitChange();
    });
    if (done && gone) tellEnded(*gone, LeaseEnd::CheckedIn);
    return done;
  }

  base::Status ForceRemove(std::string_view leaseID) override {
    std::optional<rows> gone;
    auto done = withSession([&](session& s) -> base::Status {
      gone.reset();
      if (auto st = lockLeaseProduct(s, leaseID); !st) return st;
      const std::string sql =
          "DELETE FROM calvorent_leases WHERE lease_id = $1" + std::string(kEndedColumns);
      auto r = s.Exec(sql.c_str(), {leaseID});
      if (!r) return std::unexpected(r.error());
      gone = std::move(*r);
      return s.CommitChange();
    });
    if (done && gone) tellEnded(*gone, LeaseEnd::Released);
    return done;
  }

  base::Result<int64_t> ForceRemoveByMachine(std::string_view product,
                                             std::string_view machineID) override {
    std::optional<rows> gone;
    auto done = withSession([&](session& s) -> base::Result<int64_t> {
      gone.reset();
      if (auto st = s.Begin(); !st) return std::unexpected(st.error());
      // The products in one order, so that two of these never wait on each other.
      if (auto r =
              s.Exec("SELECT 1 FROM calvorent_products WHERE product IN (SELECT product FROM "
                     "calvorent_leases WHERE machine_id = $1 AND ($2 = ''::bytea OR product = $2)) "
                     "ORDER BY product FOR UPDATE",
                     {machineID, product});
          !r) {
        return std::unexpected(r.error());
      }
      const std::string sql =
          "DELETE FROM calvorent_leases WHERE machine_id = $1 AND ($2 = ''::bytea OR product = "
          "$2)" +
          std::string(kEndedColumns);
      auto r = s.Exec(sql.c_str(), {machineID, product});
      if (!r) return std::unexpected(r.error());
      if (auto st = s.CommitChange(); !st) return std::unexpected(st.error());
      const int64_t n = r->Affected();
      gone = std::move(*r);
      return n;
    });
    if (done && gone) tellEnded(*gone, LeaseEnd::Released);
    return done;
  }

  base::Result<std::vector<Lease>> ListByProduct(std::string_view product) override {
    return list("WHERE l.product = $1 ", {product});
  }
  base::Result<std::vector<Lease>> ListAll() override { return list("", {}); }

  base::Result<std::size_t> Count() override {
    return withSession([&](session& s) -> base::Result<std::size_t> {
      auto r = s.Exec("SELECT count(*) FROM calvorent_leases");
      if (!r) return std::unexpected(r.error());
      return static_cast<std::size_t>(r->Int(0, 0));
    });
  }

  void RecordLicenseSet(const std::string& digest) override {
    {
      std::lock_guard lock(nodeMu_);
      digest_ = digest;
    }
    compareLicenseSets();
  }

  // Every server's leases are in the database: the watch gets no list, and hears of the
  // changes this server makes, with their times by the database's clock.
  void Watch(const std::function<LeaseWatch(const std::vector<Lease>& held)>& begin) override {
    auto w = std::make_shared<const LeaseWatch>(begin({}));
    std::lock_guard lock(watchMu_);
    watch_ = std::move(w);
  }

  StoreHealth Health() override {
    StoreHealth h;
    h.shared = true;
    {
      std::lock_guard lock(poolMu_);
      h.available = !down_;
    }
    h.licenseSetDiffers = differs_.load();
    return h;
  }

 private:
  std::shared_ptr<const LeaseWatch> watch() {
    std::lock_guard lock(watchMu_);
    return watch_;
  }

  // Tells the watch of the leases a committed statement ending with kEndedColumns removed.
  void tellEnded(const rows& r, LeaseEnd why) {
    auto w = watch();
    if (!w || !w->ended) return;
    for (const auto& [lease, at] : endedLeases(r))
      w->ended(lease, why, &at);
  }

  std::string NewToken() override {
    std::string t = tokenPrefix_;
    const uint64_t n = tokenSeq_.fetch_add(1);
    for (std::size_t i = 0; i < sizeof n; ++i)
      t.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return t;
  }

  // On a connection of its own (a pool whose connections all lost their COMMIT replies
  // at once must not wait for itself), this claims the token. The claim waits for the
  // transaction that wrote the token to end: if that transaction committed, the claim
  // finds the token and the change took effect; if the claim takes the token, the change
  // rolled back and never can commit.
  std::optional<bool> Committed(std::string_view token) override {
    std::unique_ptr<PGconn, void (*)(PGconn*)> c(connect(), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) return std::nullopt;
    session s(c.get(), *this);
    const std::string timeout = "SET lock_timeout = '" + std::string(kTokenLockTimeout) + "'";
    if (!s.Exec(timeout.c_str())) return std::nullopt;
    auto r = s.Exec(
        "INSERT INTO calvorent_changes (token) VALUES ($1) ON CONFLICT DO NOTHING RETURNING 1",
        {token});
    if (!r) return std::nullopt;
    const bool committed = r->Count() == 0;
    o_.logger.Warn("the reply to a commit was lost; the change was looked up",
                   {{"committed", committed}});
    return committed;
  }

  // Runs `body` on a pooled connection; a transaction left open is rolled back, a broken
  // connection dropped, and a deadlock or a connection lost before the commit retried.
  template <class F>
  auto withSession(F&& body) -> decltype(body(std::declval<session&>())) {
    for (int attempt = 1;; ++attempt) {
      auto conn = acquire();
      if (!conn) return std::unexpected(conn.error());
      session s(*conn, *this);
      auto result = body(s);
      if (!s.Broken() && PQtransactionStatus(*conn) != PQTRANS_IDLE) {
        PQclear(PQexec(*conn, "ROLLBACK"));
      }
      release(*conn, s.Broken());
      if (result || s.Failure() != failure::Retry || attempt == kAttempts) return result;
    }
  }

  base::Result<PGconn*> acquire() {
    std::unique_lock lock(poolMu_);
    for (;;) {
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      if (open_ < kMaxConnections) break;
      poolCv_.wait(lock);
    }
    if (down_ && std::chrono::steady_clock::now() < retryAt_) {
      return base::Fail(base::Error::Wrap(lastError_, ErrStoreUnavailable));
    }
    ++open_;
    lock.unlock();
    PGconn* c = connect();
    lock.lock();
    if (PQstatus(c) != CONNECTION_OK) {
      std::string text = pq::ErrorText(c, rows(nullptr));
      PQfinish(c);
      --open_;
      poolCv_.notify_one();
      markDownLocked(text);
      return base::Fail(base::Error::Wrap(std::move(text), ErrStoreUnavailable));
    }
    if (down_) {
      down_ = false;
      o_.logger.Info("lease store available again");
    }
    return c;
  }

  void release(PGconn* c, bool broken) {
    std::vector<PGconn*> drop;
    {
      std::lock_guard lock(poolMu_);
      if (broken) {
        // The database went away or restarted: the idle connections are as dead as this one.
        drop.swap(idle_);
        drop.push_back(c);
        open_ -= drop.size();
      } else {
        idle_.push_back(c);
      }
    }
    poolCv_.notify_all();
    for (PGconn* d : drop)
      PQfinish(d);
  }

  void markDownLocked(const std::string& text) {
    if (!down_) {
      down_ = true;
      backoff_ = kFirstBackoff;
      o_.logger.Error("lease store unavailable", {{"error", text}});
    } else {
      backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kMaxBackoff);
    }
    lastError_ = text;
    retryAt_ = std::chrono::steady_clock::now() + backoff_;
  }

  PGconn* connect() const { return pq::Connect(o_.uri); }

  base::Result<std::string> productOf(session& s, std::string_view leaseID) {
    auto r = s.Exec("SELECT product FROM calvorent_leases WHERE lease_id = $1", {leaseID});
    if (!r) return std::unexpected(r.error());
    if (r->Count() == 0) return base::Fail(LeaseNotFound(leaseID));
    return r->Bytes(0, 0);
  }

  // Begins a transaction holding the lock of the lease's product; fails when the lease is
  // not there once the lock is held.
  base::Status lockLeaseProduct(session& s, std::string_view leaseID) {
    if (auto st = s.Begin(); !st) return st;
    auto product = productOf(s, leaseID);
    if (!product) return std::unexpected(product.error());
    if (auto st = s.LockProduct(*product); !st) return st;
    auto again = productOf(s, leaseID);
    if (!again) return std::unexpected(again.error());
    return {};
  }

  // The process's heartbeat, now by the database's clock.
  static base::Status stamp(session& s, std::string_view leaseID, std::string_view pid) {
    auto r = s.Exec(
        "INSERT INTO calvorent_processes (lease_id, pid, last_heartbeat) VALUES ($1, $2, now()) "
        "ON CONFLICT (lease_id, pid) DO UPDATE SET last_heartbeat = excluded.last_heartbeat",
        {leaseID, pid});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  base::Result<std::vector<Lease>> list(std::string_view where,
                                        std::initializer_list<std::string_view> params) {
    const std::string sql =
        std::string(kLeaseColumns) + std::string(where) + "ORDER BY l.lease_id, p.pid";
    return withSession([&](session& s) -> base::Result<std::vector<Lease>> {
      auto r = s.Exec(sql.c_str(), params);
      if (!r) return std::unexpected(r.error());
      return leasesOf(*r);
    });
  }

  base::Status migrate(session& s) {
    const std::string lockSQL = "SELECT pg_advisory_lock(" + std::string(kMigrationLockKey) + ")";
    if (auto r = s.Exec(lockSQL.c_str()); !r) return std::unexpected(r.error());
    auto done = migrateLocked(s);
    const std::string unlockSQL =
        "SELECT pg_advisory_unlock(" + std::string(kMigrationLockKey) + ")";
    if (!s.Broken()) {
      if (PQtransactionStatus(s.Conn()) != PQTRANS_IDLE) PQclear(PQexec(s.Conn(), "ROLLBACK"));
      (void)s.Exec(unlockSQL.c_str());
    }
    return done;
  }

  base::Status migrateLocked(session& s) {
    if (auto r = s.Exec("CREATE TABLE IF NOT EXISTS calvorent_schema (version integer NOT NULL)");
        !r) {
      return std::unexpected(r.error());
    }
    auto v = s.Exec("SELECT coalesce(max(version), 0) FROM calvorent_schema");
    if (!v) return std::unexpected(v.error());
    const int64_t have = v->Int(0, 0);
    const auto known = static_cast<int64_t>(std::size(kMigrations));
    if (have > known) {
      return base::Fail("the database's schema is version " + std::to_string(have) +
                        ", newer than this program's " + std::to_string(known));
    }
    for (int64_t next = have + 1; next <= known; ++next) {
      if (auto st = s.Begin(); !st) return st;
      const std::string step(kMigrations[next - 1]);
      // Several statements in one simple query: nothing of it comes from outside.
      rows r(PQexec(s.Conn(), step.c_str()));
      if (PQresultStatus(r.Raw()) != PGRES_COMMAND_OK) {
        return base::Fail("migrating the database to schema version " + std::to_string(next) +
                          ": " + PQerrorMessage(s.Conn()));
      }
      const std::string version = std::to_string(next);
      if (auto q = s.Exec("INSERT INTO calvorent_schema (version) VALUES ($1::text::integer)",
                          {version});
          !q) {
        return std::unexpected(q.error());
      }
      if (auto st = s.Commit(); !st) return st;
      o_.logger.Info("database schema migrated", {{"version", next}});
    }
    return importOnce(s);
  }

  // The first server to start against the database brings in its lease file; every later
  // one finds the import recorded and leaves its file alone.
  base::Status importOnce(session& s) {
    auto seen = s.Exec("SELECT 1 FROM calvorent_imports WHERE source = 'lease file'");
    if (!seen) return std::unexpected(seen.error());
    if (seen->Count() > 0) return {};
    std::vector<Lease> leases;
    if (!o_.importPath.empty() && base::FileSystem::Default()->Stat(o_.importPath)) {
      auto file = Store::New(o_.leaseTTL, o_.importPath, o_.logger);
      file->Stop();
      leases = file->ListAll();
    }
    if (auto st = s.Begin(); !st) return st;
    int64_t taken = 0;
    std::set<std::string, std::less<>> locked;
    for (const Lease& l : leases) {
      // Each product's lock once: it is held until the commit.
      if (locked.insert(l.Product).second) {
        if (auto st = s.LockProduct(l.Product); !st) return st;
      }
      const std::string at = base::FormatRFC3339(l.CheckedOutAt);
      auto r = s.Exec(
          "INSERT INTO calvorent_leases (lease_id, username, machine_id, product, lease_type, "
          "checked_out_at) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT DO NOTHING "
          "RETURNING lease_id",
          {l.ID, l.User, l.MachineID, l.Product, l.LeaseType, at});
      if (!r) return std::unexpected(r.error());
      if (r->Count() == 0) continue;  // a second lease of the same product and machine
      ++taken;
      for (const auto& [key, p] : l.Processes) {
        std::optional<std::string> beat;
        if (p.HasHeartbeat) beat = base::FormatRFC3339(p.LastHeartbeat);
        auto q = beat ? s.Exec(
                            "INSERT INTO calvorent_processes (lease_id, pid, last_heartbeat) "
                            "VALUES ($1, $2, $3::text::timestamptz)",
                            {l.ID, p.PID, *beat})
                      : s.Exec(
                            "INSERT INTO calvorent_processes (lease_id, pid, last_heartbeat) "
                            "VALUES ($1, $2, NULL)",
                            {l.ID, p.PID});
        if (!q) return std::unexpected(q.error());
      }
    }
    const std::string count = std::to_string(taken);
    if (auto r = s.Exec("INSERT INTO calvorent_imports (source, leases) VALUES ('lease file', "
                        "$1::text::bigint)",
                        {count});
        !r) {
      return std::unexpected(r.error());
    }
    if (auto st = s.Commit(); !st) return st;
    if (!leases.empty()) {
      o_.logger.Info("imported leases from the lease file",
                     {{"path", o_.importPath}, {"count", taken}});
    }
    return {};
  }

  void reapLoop() {
    auto next = std::chrono::steady_clock::now() + reapPeriod_;
    while (!stopCh_.WaitUntil(next)) {
      reap();
      forgetChanges();
      compareLicenseSets();
      next += reapPeriod_;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next += ((now - next) / reapPeriod_) * reapPeriod_;
    }
  }

  // One reaping pass. Each product's silent processes and empty leases go in one
  // transaction under the product's lock, so a lease is reaped by one server only and
  // a heartbeat or checkout that the lock let in first keeps its lease.
  void reap() {
    const std::string ttl = micros(o_.leaseTTL);
    auto products = withSession([&](session& s) -> base::Result<std::vector<std::string>> {
      auto r = s.Exec(
          "SELECT DISTINCT l.product FROM calvorent_leases l WHERE NOT EXISTS (SELECT 1 FROM "
          "calvorent_processes p WHERE p.lease_id = l.lease_id AND p.last_heartbeat >= now() - "
          "$1::text::bigint * interval '1 microsecond') OR EXISTS (SELECT 1 FROM "
          "calvorent_processes p WHERE p.lease_id = l.lease_id AND (p.last_heartbeat IS NULL OR "
          "p.last_heartbeat < now() - $1::text::bigint * interval '1 microsecond'))",
          {ttl});
      if (!r) return std::unexpected(r.error());
      std::vector<std::string> out;
      for (int i = 0; i < r->Count(); ++i)
        out.push_back(r->Bytes(i, 0));
      return out;
    });
    if (!products) return;  // the outage is logged once by the pool
    for (const std::string& product : *products) {
      reapProduct(product, ttl);
    }
  }

  void reapProduct(const std::string& product, const std::string& ttl) {
    struct gone {
      std::optional<rows> processes, leases;
    };
    auto done = withSession([&](session& s) -> base::Result<gone> {
      if (auto st = s.Begin(); !st) return std::unexpected(st.error());
      if (auto st = s.LockProduct(product); !st) return std::unexpected(st.error());
      auto procs = s.Exec(
          "DELETE FROM calvorent_processes p USING calvorent_leases l WHERE p.lease_id = "
          "l.lease_id AND l.product = $1 AND (p.last_heartbeat IS NULL OR p.last_heartbeat < "
          "now() - $2::text::bigint * interval '1 microsecond') RETURNING p.lease_id, p.pid, "
          "l.machine_id, (extract(epoch FROM p.last_heartbeat) * 1000000)::bigint",
          {product, ttl});
      if (!procs) return std::unexpected(procs.error());
      const std::string sql =
          "DELETE FROM calvorent_leases l WHERE l.product = $1 AND NOT EXISTS (SELECT 1 FROM "
          "calvorent_processes p WHERE p.lease_id = l.lease_id)" +
          std::string(kEndedColumns);
      auto leases = s.Exec(sql.c_str(), {product});
      if (!leases) return std::unexpected(leases.error());
      if (auto st = s.CommitChange(); !st) return std::unexpected(st.error());
      return gone{std::move(*procs), std::move(*leases)};
    });
    if (!done) {
      if (!base::Is(done.error(), ErrStoreUnavailable)) {
        o_.logger.Error("reaping failed", {{"product", product}, {"error", done.error()}});
      }
      return;
    }
    const rows& procs = *done->processes;
    std::string stamp;
    for (int i = 0; i < procs.Count(); ++i) {
      stamp.clear();
      base::AppendRFC3339(stamp, procs.Null(i, 3) ? fromMicros(0) : fromMicros(procs.Int(i, 3)));
      o_.logger.Info("reaping expired process from lease", {{"lease_id", procs.Bytes(i, 0)},
                                                            {"pid", procs.Bytes(i, 1)},
                                                            {"product", product},
                                                            {"machine_id", procs.Bytes(i, 2)},
                                                            {"last_heartbeat", stamp}});
    }
    const rows& leases = *done->leases;
    for (int i = 0; i < leases.Count(); ++i) {
      o_.logger.Info("reaping lease (no active processes)", {{"lease_id", leases.Bytes(i, 0)},
                                                             {"user", leases.Bytes(i, 1)},
                                                             {"machine_id", leases.Bytes(i, 2)},
                                                             {"product", product},
                                                             {"lease_type", leases.Bytes(i, 4)}});
    }
    reaped_.fetch_add(leases.Count());
    tellEnded(leases, LeaseEnd::Reaped);
  }

  // Tokens old enough that no lookup can still ask for them.
  void forgetChanges() {
    const std::string sql = "DELETE FROM calvorent_changes WHERE made_at < now() - interval '" +
                            std::string(kChangeTokenLife) + "'";
    (void)withSession([&](session& s) -> base::Status {
      if (auto r = s.Exec(sql.c_str()); !r) return std::unexpected(r.error());
      return {};
    });
  }

  // Records this server's digest and compares it with those of the servers seen lately;
  // a change from same to different is logged once, and so is the way back.
  void compareLicenseSets() {
    std::string digest;
    {
      std::lock_guard lock(nodeMu_);
      digest = digest_;
    }
    if (digest.empty()) return;
    const std::string fresh = micros(kNodeFreshness);
    auto others = withSession([&](session& s) -> base::Result<std::vector<std::string>> {
      if (auto r = s.Exec(
              "INSERT INTO calvorent_nodes (node, license_digest, seen_at) VALUES ($1, $2, now()) "
              "ON CONFLICT (node) DO UPDATE SET license_digest = excluded.license_digest, "
              "seen_at = excluded.seen_at",
              {node_, digest});
          !r) {
        return std::unexpected(r.error());
      }
      auto r = s.Exec(
          "SELECT node FROM calvorent_nodes WHERE node <> $1 AND license_digest <> $2 AND "
          "seen_at > now() - $3::text::bigint * interval '1 microsecond' ORDER BY node",
          {node_, digest, fresh});
      if (!r) return std::unexpected(r.error());
      std::vector<std::string> out;
      for (int i = 0; i < r->Count(); ++i)
        out.push_back(r->Text(i, 0));
      return out;
    });
    if (!others) return;
    const bool now = !others->empty();
    if (differs_.exchange(now) == now) return;
    if (now) {
      o_.logger.Warn("license set differs from another server",
                     {{"node", node_}, {"other_servers", base::Attr::List(*others)}});
    } else {
      o_.logger.Info("license set matches the other servers", {{"node", node_}});
    }
  }

  DatabaseStoreOptions o_;
  std::string node_;  // this server among those sharing the database: host and address
  std::chrono::nanoseconds reapPeriod_{};
  std::atomic<int64_t> reaped_{0};
  std::atomic<bool> differs_{false};

  std::mutex nodeMu_;
  std::string digest_;  // guarded by nodeMu_

  std::mutex watchMu_;
  std::shared_ptr<const LeaseWatch> watch_;  // guarded by watchMu_

  // The pool; everything below is guarded by poolMu_.
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<PGconn*> idle_;
  std::size_t open_ = 0;
  bool down_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::nanoseconds backoff_ = kFirstBackoff;
  std::string lastError_;

  std::string tokenPrefix_;  // random, so that no other run of any server makes the same tokens
  std::atomic<uint64_t> tokenSeq_{0};

  base::OneShot stopCh_;
  std::jthread reaper_;  // last: it uses everything above
};

}  // namespace

base::Result<std::shared_ptr<LeaseStore>> OpenDatabaseStore(DatabaseStoreOptions options) {
  auto s = std::make_shared<databaseStore>(std::move(options));
  if (auto st = s->Start(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace store
