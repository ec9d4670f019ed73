// Micro benchmarks of the pieces on the request path: encoding the lease file, one
// heartbeat through the store (with its lease-file rewrite), decoding a checkout body and
// the pool queries of a checkout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/body.hpp"
#include "api/lease_token.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "license/license.hpp"
#include "license/pools.hpp"
#include "store/lease.hpp"
#include "store/store.hpp"

namespace {

// A lease whose fields follow from i: the product cycles over 100 names and two processes are
// attached, with PIDs 10000 + 2i and 10001 + 2i; for i = 3 that is "product-3" with PIDs "10006"
// and "10007".
store::Lease makeLease(int i, const base::Time& now) {
  char id[40];
  // Hex digits of i fill the first and last groups, giving a 36-character ID for any i below 2^32,
  // inside the 40-byte buffer.
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
  store::Lease l;
  l.ID = id;
  l.User = "user" + std::to_string(i);
  l.MachineID = "machine-" + std::to_string(i);
  l.Product = "product-" + std::to_string(i % 100);
  l.LeaseType = "floating";
  l.CheckedOutAt = now;
  for (int p = 0; p < 2; ++p) {
    std::string pid = std::to_string(10000 + i * 2 + p);
    l.Processes[pid] = store::ProcessInfo{pid, now};
  }
  return l;
}

// The whole lease file encoded from scratch: the cost that the store's per-lease cache
// saves on every rewrite.
void BM_EncodeLeaseFile(benchmark::State& state) {
  const base::Time now = base::Now();
  std::vector<store::Lease> leases;
  for (int i = 0; i < state.range(0); ++i)
    leases.push_back(makeLease(i, now));
  std::string out;
  // The leases are built before the loop, so only encoding into the reused string is timed.
  for (auto _ : state) {
    out.clear();
    base::json::Writer w(out, 2);
    w.BeginArray();
    for (const auto& l : leases)
      store::WriteLease(w, l);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
  }
  // Size of the encoded file from the last iteration, reported next to the time.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeLeaseFile)->Arg(500)->Arg(5000);

// One heartbeat through the store: one lease re-encoded, the file rewritten and renamed.
void BM_StoreHeartbeat(benchmark::State& state) {
  // A per-process directory keeps concurrent runs from sharing a lease file.
  auto dir =
      std::filesystem::temp_directory_path() / ("calvorent-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / ".leases").string();
  // Removing a leftover file makes the store start with no leases from an earlier run.
  std::filesystem::remove(path);
  auto s = store::Store::New(std::chrono::minutes(5), path, base::Logger::Discard());
  const base::Time now = base::Now();
  std::vector<std::string> ids;
  // Checkouts happen before the timed loop, so each heartbeat works on a store that already holds
  // range(0) leases.
  for (int i = 0; i < state.range(0); ++i) {
    auto l = makeLease(i, now);
    ids.push_back(l.ID);
    (void)s->Checkout(std::move(l), 0);
  }
  size_t k = 0;
  for (auto _ : state) {
    // Round-robin over the IDs so successive heartbeats touch different leases; with 100 leases,
    // iteration 250 hits ids[50].
    auto st = s->Heartbeat(ids[k % ids.size()], "10000");
    benchmark::DoNotOptimize(st);
    ++k;
  }
  // The store is stopped and destroyed before its directory is removed.
  s->Stop();
  s.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreHeartbeat)->Arg(100)->Arg(500)->Arg(5000);

void BM_DecodeCheckoutBody(benchmark::State& state) {
  http::Request r;
  r.method = "POST";
  r.path = "/v1/checkout";
  r.body = R"({"product":"cad-pro","user":"alice","machine_id":"ws-0042","pid":"31337",)"
           R"("client_time":"2026-12-15T12:00:00.123456789+01:00"})";
  for (auto _ : state) {
    std::string product, user, machine, pid, clientTime;
    // The field table is rebuilt each iteration so decodeBody writes into fresh strings every
    // time.
    const base::json::Field fields[] = {
        base::json::Field::Str("product", &product),        base::json::Field::Str("user", &user),
        base::json::Field::Str("machine_id", &machine),     base::json::Field::Str("pid", &pid),
        base::json::Field::Str("client_time", &clientTime),
    };
    auto st = api::decodeBody(r, fields);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(clientTime.data());
  }
}
BENCHMARK(BM_DecodeCheckoutBody);

// The queries a checkout asks of its product's pool (a few licenses of each type).
void BM_PoolQueries(benchmark::State& state) {
  // Four floating licenses of 25 seats and four node-locked ones of 20 machines each, all for
  // "cad-pro", so one pool holds eight licenses.
  std::vector<license::LicensePtr> lics;
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_shared<license::License>();
    f->ID = "F-" + std::to_string(i);
    f->Product = "cad-pro";
    f->Type = "floating";
    f->Version = 1;
    f->Seats = 25;
    f->Expires = "2030-06-30";
    lics.push_back(f);
    auto n = std::make_shared<license::License>();
    n->ID = "N-" + std::to_string(i);
    n->Product = "cad-pro";
    n->Type = "node_locked";
    n->Version = 1;
    for (int m = 0; m < 20; ++m)
      n->Machines.push_back("build-" + std::to_string(i * 20 + m));
    n->Expires = "2030-12-31";
    lics.push_back(n);
  }
  auto pools = license::groupLicenses(lics);
  // groupLicenses keys pools by product name; at() throws if "cad-pro" is absent.
  const auto& pool = *pools->at("cad-pro");
  for (auto _ : state) {
    // The clock is read inside the loop, so its cost is part of each measured set of queries.
    auto now = base::Now().wall;
    bool any = pool.HasAnyValidLicense(now);
    // The machine name matches none of the node-locked lists, which run from "build-0" to
    // "build-79".
    bool allowed = pool.IsMachineAllowed("ws-unlisted", now);
    int64_t seats = pool.TotalFloatingSeats(now);
    std::string earliest = pool.EarliestExpiry(now);
    int64_t days = pool.DaysUntilEarliestExpiry(now);
    benchmark::DoNotOptimize(any);
    benchmark::DoNotOptimize(allowed);
    benchmark::DoNotOptimize(seats);
    benchmark::DoNotOptimize(earliest.data());
    benchmark::DoNotOptimize(days);
  }
}
BENCHMARK(BM_PoolQueries);

}  // namespace

// The cost of signing one grant: the lease token of a checkout or heartbeat reply.
void BM_SignLeaseToken(benchmark::State& state) {
  // A fresh key per run; when generation fails the benchmark is reported as skipped rather than
  // timed.
  auto key = crypto::PrivateKey::Generate();
  if (!key) {
    state.SkipWithError("key generation failed");
    return;
  }
  license::Verification v({key->Public()}, false, *key);
  store::Lease lease;
  lease.ID = "00000001-0000-4000-8000-000000000001";
  lease.User = "user1";
  lease.MachineID = "machine-1";
  lease.Product = "bench";
  lease.LeaseType = "floating";
  for (auto _ : state) {
    // Each iteration signs a new token stamped with the current time.
    auto token =
        api::leaseToken(v, lease, "1000", nullptr, "", base::Now().wall, std::chrono::minutes(5));
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SignLeaseToken);

// Supplies main, which runs every benchmark registered above with the Arg values given.
BENCHMARK_MAIN();
