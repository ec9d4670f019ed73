// The seat log's table on libpq. Lease starts and ends carry the database's time of the
// change (the store's watch hands it over); a denial's time on this server is moved onto
// the database's clock by their difference, measured around a query. Snapshots of the open leases
// are read from the lease table under a lock that no lease change can pass, so every
// change stamped before a snapshot is in it and every change stamped after is not.
#include <libpq-fe.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "store/errors.hpp"
#include "store/pq.hpp"
#include "store/usage_table.hpp"

namespace store {

namespace {

using namespace std::chrono_literals;

// Rows one INSERT carries (eight parameters each, far below what a statement may bind).
constexpr std::size_t kRowsPerInsert = 500;
// Rows a report reads at a time, so that a long range never sits in memory at once.
constexpr int kReadPage = 10000;
// After a failed connection the writer tries again no sooner than this; events meanwhile
// are dropped and counted like those of a full disk.
constexpr auto kRetryAfter = 1s;
// Idle connections kept for reports.
constexpr std::size_t kIdleReaders = 2;
// How long a snapshot waits for the lease changes in progress; past it, the snapshot
// gives way (and is taken at the next hour), so that no lease change waits behind it.
constexpr std::string_view kSnapshotLockTimeout = "SET LOCAL lock_timeout = '2s'";
// The hour a snapshot is claimed for: the nearest by the database's clock, so that
// servers whose clocks differ a little claim the same one.
constexpr std::string_view kHourOf =
    "date_trunc('hour', timestamptz 'epoch' + $1::text::bigint * interval '1 microsecond' + "
    "interval '30 minutes')";

int64_t micros(base::SysNanos t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

base::Time fromMicros(int64_t us) {
  return base::InLocal(base::SysNanos(std::chrono::microseconds(us)));
}

// The database's clock now, in microseconds since the epoch.
constexpr const char* kClockMicros =
    "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint";

// One row of the table as written.
struct eventRow {
  int64_t micros = 0;  // the time, by the database's clock
  std::string_view event, product, leaseID, user, machineID, leaseType, reason;
};

using connPtr = std::unique_ptr<PGconn, void (*)(PGconn*)>;

class usageTable final : public usage::Sink {
 public:
  explicit usageTable(UsageTableOptions o) : o_(std::move(o)) {
    if (!o_.clock) o_.clock = base::Now;
  }
  ~usageTable() override {
    for (PGconn* c : idle_)
      PQfinish(c);
  }
  usageTable(const usageTable&) = delete;
  usageTable& operator=(const usageTable&) = delete;

  bool TakesSnapshots() const override { return true; }

  std::size_t Write(std::vector<usage::Event>& batch, std::string& error) override {
    PGconn* c = writer(error);
    if (c == nullptr) return batch.size();
    if (o_.hashUsers && !keyed(c, error)) return batch.size();
    std::optional<int64_t> offset;
    std::vector<eventRow> rows;
    rows.reserve(batch.size());
    for (auto& e : batch) {
      if (o_.hashUsers && !e.stored) usage::HashNames(key_, e);
      eventRow r{micros(e.time.wall), e.event,      e.product,
                 e.lease.lease_id,    e.lease.user, e.lease.machine_id,
                 e.lease.lease_type,  e.reason};
      if (e.event != usage::kLeaseStart && e.event != usage::kLeaseEnd) {
        if (!offset) offset = clockOffset(c, error);
        if (!offset) return batch.size();
        r.micros += *offset;
      }
      rows.push_back(r);
    }
    std::size_t failed = 0;
    for (std::size_t i = 0; i < rows.size(); i += kRowsPerInsert) {
      const std::size_t n = std::min(kRowsPerInsert, rows.size() - i);
      if (!insert(c, std::span(rows).subspan(i, n), error)) failed += n;
    }
    return failed;
  }

  bool Snapshot(bool first, std::string& error) override {
    PGconn* c = writer(error);
    if (c == nullptr) return false;
    const bool done = snapshot(c, first, error);
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE) {
      PQclear(PQexec(c, "ROLLBACK"));
    }
    if (done) applyRetention(c);
    return done;
  }

  base::Status Read(base::Date from, base::Date to,
                    const std::function<void(const usage::EventView&)>& fn) override {
    auto c = reader();
    if (!c) return base::Fail(c.error());
    connPtr conn(*c, PQfinish);
    auto st = read(conn.get(), from, to, fn);
    giveBack(conn.release());
    return st;
  }

 private:
  // The writer thread's connection, made again after an outage (not sooner than
  // kRetryAfter after the last failed attempt).
  PGconn* writer(std::string& error) {
    if (w_ && PQstatus(w_.get()) == CONNECTION_OK) return w_.get();
    w_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (now < retryAt_) {
      error = lastError_;
      return nullptr;
    }
    connPtr c(pq::Connect(o_.uri), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) {
      lastError_ = "usage table: " + pq::ErrorText(c.get(), pq::Rows(nullptr));
      retryAt_ = now + kRetryAfter;
      error = lastError_;
      return nullptr;
    }
    w_ = std::move(c);
    return w_.get();
  }

  // The database's clock less this server's, in microseconds, measured around one query.
  std::optional<int64_t> clockOffset(PGconn* c, std::string& error) {
    const int64_t before = micros(o_.clock().wall);
    auto r = pq::Exec(c, kClockMicros, {});
    const int64_t after = micros(o_.clock().wall);
    if (!r.Ok()) {
      failed(c, r, error);
      return std::nullopt;
    }
    return r.Int(0, 0) - (before + after) / 2;
  }

  bool failed(PGconn* c, const pq::Rows& r, std::string& error) {
    error = "usage table: " + pq::ErrorText(c, r);
    return false;
  }

  // The hashing key every server uses: made by the first that needs it.
  bool keyed(PGconn* c, std::string& error) {
    if (!key_.empty()) return true;
    auto made = usage::NewHashKey();
    if (!made) {
      error = "usage table: no randomness for a hashing key";
      return false;
    }
    const std::string_view mine[] = {*made};
    auto put = pq::Exec(
        c, "INSERT INTO calvorent_usage_key (id, key) VALUES (1, $1::text) ON CONFLICT DO NOTHING",
        mine);
    if (!put.Ok()) return failed(c, put, error);
    auto got = pq::Exec(c, "SELECT key FROM calvorent_usage_key WHERE id = 1", {});
    if (!got.Ok()) return failed(c, got, error);
    if (got.Count() != 1 || got.Text(0, 0).size() < 32) {
      error = "usage table: no key for hashing user names in the database";
      return false;
    }
    key_ = got.Text(0, 0);
    return true;
  }

  static bool insert(PGconn* c, std::span<const eventRow> rows, std::string& error) {
    std::string sql =
        "INSERT INTO calvorent_usage_events (at, event, product, lease_id, username, machine_id, "
        "lease_type, reason) VALUES ";
    std::vector<std::string> numbers;
    numbers.reserve(rows.size());
    std::vector<std::string_view> params;
    params.reserve(rows.size() * 8);
    // Each row's parameters in the order of the columns; only numbers go into the text.
    constexpr std::string_view kColumns[] = {"::text::bigint * interval '1 microsecond'",
                                             "::text",
                                             "",
                                             ", ''::bytea)",
                                             "",
                                             "",
                                             ", ''::bytea)",
                                             "::text, '')"};
    constexpr std::string_view kBefore[] = {"", "", "", "NULLIF(", "", "", "NULLIF(", "NULLIF("};
    int n = 0;
    for (const auto& r : rows) {
      sql += n > 0 ? ", (timestamptz 'epoch' + " : "(timestamptz 'epoch' + ";
      for (std::size_t k = 0; k < std::size(kColumns); ++k) {
        if (k > 0) sql += ", ";
        sql += kBefore[k];
        sql += "$" + std::to_string(++n);
        sql += kColumns[k];
      }
      sql += ")";
      numbers.push_back(std::to_string(r.micros));
      for (std::string_view v : {std::string_view(numbers.back()), r.event, r.product, r.leaseID,
                                 r.user, r.machineID, r.leaseType, r.reason})
        params.push_back(v);
    }
    auto done = pq::Exec(c, sql.c_str(), params);
    if (done.Ok()) return true;
    error = "usage table: " + pq::ErrorText(c, done);
    return false;
  }

  bool snapshot(PGconn* c, bool first, std::string& error) {
    if (!first) {
      // Another server may have recorded this hour already.
      auto now = pq::Exec(c, kClockMicros, {});
      if (!now.Ok()) return failed(c, now, error);
      const std::string at = now.Text(0, 0);
      const std::string_view params[] = {at};
      const std::string sql =
          "SELECT 1 FROM calvorent_usage_snapshots WHERE hour = " + std::string(kHourOf);
      auto taken = pq::Exec(c, sql.c_str(), params);
      if (!taken.Ok()) return failed(c, taken, error);
      if (taken.Count() > 0) return true;
    }
    // The leases open now, read where no lease change can be half made.
    for (const char* sql :
         {"BEGIN", kSnapshotLockTimeout.data(), "LOCK TABLE calvorent_leases IN SHARE MODE"}) {
      auto r = pq::Exec(c, sql, {});
      if (!r.Ok()) return failed(c, r, error);
    }
    auto at = pq::Exec(c, kClockMicros, {});
    if (!at.Ok()) return failed(c, at, error);
    auto open = pq::Exec(c,
                         "SELECT product, lease_id, username, machine_id, lease_type FROM "
                         "calvorent_leases ORDER BY product, lease_id",
                         {});
    if (!open.Ok()) return failed(c, open, error);
    if (auto r = pq::Exec(c, "COMMIT", {}); !r.Ok()) return failed(c, r, error);
    const int64_t t = at.Int(0, 0);

    if (o_.hashUsers && !keyed(c, error)) return false;
    std::vector<usage::Event> leases;
    leases.reserve(static_cast<std::size_t>(open.Count()));
    for (int i = 0; i < open.Count(); ++i) {
      usage::Event e;
      e.event = std::string(usage::kInUse);
      e.product = open.Bytes(i, 0);
      e.lease =
          usage::LeaseRef{open.Bytes(i, 1), open.Bytes(i, 2), open.Bytes(i, 3), open.Bytes(i, 4)};
      if (o_.hashUsers) usage::HashNames(key_, e);
      leases.push_back(std::move(e));
    }
    // One row marks the snapshot, so that one without any lease still says so.
    std::vector<eventRow> rows;
    rows.reserve(leases.size() + 1);
    rows.push_back(eventRow{t, usage::kInUse, {}, {}, {}, {}, {}, {}});
    for (const auto& e : leases) {
      rows.push_back(eventRow{t,
                              usage::kInUse,
                              e.product,
                              e.lease.lease_id,
                              e.lease.user,
                              e.lease.machine_id,
                              e.lease.lease_type,
                              {}});
    }
    if (auto r = pq::Exec(c, "BEGIN", {}); !r.Ok()) return failed(c, r, error);
    if (!first) {
      const std::string stamp = std::to_string(t);
      const std::string_view params[] = {stamp};
      const std::string sql = "INSERT INTO calvorent_usage_snapshots (hour) VALUES (" +
                              std::string(kHourOf) + ") ON CONFLICT DO NOTHING RETURNING 1";
      auto claim = pq::Exec(c, sql.c_str(), params);
      if (!claim.Ok()) return failed(c, claim, error);
      if (claim.Count() == 0) return true;  // another server's (the caller rolls back)
    }
    for (std::size_t i = 0; i < rows.size(); i += kRowsPerInsert) {
      const std::size_t n = std::min(kRowsPerInsert, rows.size() - i);
      if (!insert(c, std::span<const eventRow>(rows).subspan(i, n), error)) return false;
    }
    if (auto r = pq::Exec(c, "COMMIT", {}); !r.Ok()) return failed(c, r, error);
    return true;
  }

  // Rows older than the retention go, and the claims of their hours.
  void applyRetention(PGconn* c) {
    if (o_.retention <= std::chrono::nanoseconds::zero()) return;
    const std::string age =
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(o_.retention).count());
    const std::string_view params[] = {age};
    (void)pq::Exec(c,
                   "DELETE FROM calvorent_usage_events WHERE at < clock_timestamp() - "
                   "$1::text::bigint * interval '1 microsecond'",
                   params);
    (void)pq::Exec(c,
                   "DELETE FROM calvorent_usage_snapshots WHERE hour < clock_timestamp() - "
                   "$1::text::bigint * interval '1 microsecond'",
                   params);
  }

  base::Status read(PGconn* c, base::Date from, base::Date to,
                    const std::function<void(const usage::EventView&)>& fn) {
    const std::string start = std::to_string(micros(base::SysNanos(base::LocalMidnight(from))));
    const std::string end =
        std::to_string(micros(base::SysNanos(base::LocalMidnight(base::AddDays(to, 1)))));
    // From the newest snapshot at or before the range (all that is kept, without one).
    const std::string_view startParam[] = {start};
    auto snap = pq::Exec(c,
                         "SELECT (extract(epoch FROM max(at)) * 1000000)::bigint FROM "
                         "calvorent_usage_events WHERE event = 'in_use' AND at <= timestamptz "
                         "'epoch' + $1::text::bigint * interval '1 microsecond'",
                         startParam);
    if (!snap.Ok()) return readFailed(c, snap);
    std::string afterAt = snap.Null(0, 0) ? "0" : snap.Text(0, 0);
    std::string afterID = "0";
    const std::string page = std::to_string(kReadPage);
    usage::EventView v;
    std::string leaseID, user, machineID, leaseType;
    for (;;) {
      const std::string_view params[] = {afterAt, afterID, end, page};
      auto r = pq::Exec(
          c,
          "SELECT id, (extract(epoch FROM at) * 1000000)::bigint, event, product, lease_id, "
          "username, machine_id, lease_type, reason FROM calvorent_usage_events WHERE (at, id) > "
          "(timestamptz 'epoch' + $1::text::bigint * interval '1 microsecond', $2::text::bigint) "
          "AND at < timestamptz 'epoch' + $3::text::bigint * interval '1 microsecond' "
          "ORDER BY at, id LIMIT $4::text::bigint",
          params);
      if (!r.Ok()) return readFailed(c, r);
      for (int i = 0; i < r.Count(); ++i) {
        const std::string event = r.Text(i, 2), product = r.Bytes(i, 3), reason = r.Text(i, 8);
        leaseID = r.Null(i, 4) ? std::string() : r.Bytes(i, 4);
        user = r.Bytes(i, 5);
        machineID = r.Bytes(i, 6);
        leaseType = r.Null(i, 7) ? std::string() : r.Bytes(i, 7);
        v.time = fromMicros(r.Int(i, 1));
        v.event = event;
        v.product = product;
        v.reason = reason;
        v.owned.reset();
        v.leases.clear();
        v.lease = {};
        const usage::LeaseView lease{leaseID, user, machineID, leaseType};
        if (event == usage::kInUse) {
          // One row per lease of the snapshot; the rows of one snapshot share its time.
          if (!r.Null(i, 4)) v.leases.push_back(lease);
        } else {
          v.lease = lease;
        }
        fn(v);
      }
      if (r.Count() < kReadPage) return {};
      afterID = r.Text(r.Count() - 1, 0);
      afterAt = r.Text(r.Count() - 1, 1);
    }
  }

  // A read that lost its connection met an outage of the database (ErrStoreUnavailable);
  // anything else is a fault of its own.
  static base::Status readFailed(PGconn* c, const pq::Rows& r) {
    std::string text = "usage table: " + pq::ErrorText(c, r);
    if (PQstatus(c) != CONNECTION_OK) {
      return base::Fail(base::Error::Wrap(std::move(text), ErrStoreUnavailable));
    }
    return base::Fail(std::move(text));
  }

  base::Result<PGconn*> reader() {
    {
      std::lock_guard lock(readersMu_);
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    PGconn* c = pq::Connect(o_.uri);
    if (PQstatus(c) != CONNECTION_OK) {
      std::string text = "usage table: " + pq::ErrorText(c, pq::Rows(nullptr));
      PQfinish(c);
      return base::Fail(base::Error::Wrap(std::move(text), ErrStoreUnavailable));
    }
    return c;
  }

  void giveBack(PGconn* c) {
    {
      std::lock_guard lock(readersMu_);
      if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE &&
          idle_.size() < kIdleReaders) {
        idle_.push_back(c);
        return;
      }
    }
    PQfinish(c);
  }

  UsageTableOptions o_;
  // The writer thread's own.
  connPtr w_{nullptr, PQfinish};
  std::chrono::steady_clock::time_point retryAt_{};
  std::string lastError_;
  std::string key_;
  // Connections for reports, from any thread.
  std::mutex readersMu_;
  std::vector<PGconn*> idle_;  // guarded by readersMu_
};

}  // namespace

std::shared_ptr<usage::Sink> OpenUsageTable(UsageTableOptions options) {
  return std::make_shared<usageTable>(std::move(options));
}

}  // namespace store
