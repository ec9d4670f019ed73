// The lease protocol over real HTTP: every refusal with its status, counter and log
// record; node-locked and floating leases; existing leases; checkins; seat races.
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api/lease_protocol.hpp"
#include "api_fixture.hpp"

namespace {

using namespace apitest;

// "Float" has a two-seat floating license and a node-locked one listing NODE-1. "NodeOnly" is
// node-locked only. "Expired" and "FloatExpired" carry a 2000-01-01 date. "Odd" has type "site",
// which the refusal cases treat like expired.
std::vector<license::LicensePtr> licenses() {
  return {
      makeLicense("F1", "Float", "floating", 2, {}),
      makeLicense("N1", "Float", "node_locked", 0, {"NODE-1"}),
      makeLicense("N2", "NodeOnly", "node_locked", 0, {"NODE-1"}),
      makeLicense("E1", "Expired", "floating", 5, {}, "2000-01-01"),
      makeLicense("E2", "FloatExpired", "floating", 5, {}, "2000-01-01"),
      makeLicense("E3", "FloatExpired", "node_locked", 0, {"NODE-1"}),
      makeLicense("O1", "Odd", "site", 5, {}),
  };
}

// Builds the expected error reply, {"error": msg} plus a newline, with base::json::Writer.
// Escaping of messages such as "Nope <1>" therefore follows that writer instead of being spelled
// out by hand.
std::string errorBody(std::string_view msg) {
  std::string out;
  base::json::Writer(out).BeginObject().Key("error").String(msg).EndObject();
  return out + "\n";
}

// All cases share one fixture. Each is a POST that must fail with an exact status and body, may
// need a counter to rise by exactly one, and may need one WARN record. A non-string pid is an
// invalid body rather than a missing field, while null and {} give the "required" message.
TEST(LeaseProtocol, RefusalsWithStatusCounterAndLog) {
  ApiFixture f(licenses());
  auto& m = f.server().Counters();
  const std::string required = "product, user, machine_id, pid, and client_time are required";
  auto withTime = [](std::string t) {
    return R"({"product":"Float","user":"u","machine_id":"M","pid":"1","client_time":")" + t +
           "\"}";
  };
  struct Case {
    std::string name, path, body;
    int status;
    std::string error;
    // A null counter means no counter is checked for that case.
    const std::atomic<int64_t>* counter;
    std::string warn;
  } cases[] = {
      {"empty body", "/v1/checkout", "", 400, "invalid request body", nullptr, ""},
      {"not json", "/v1/checkout", "hello", 400, "invalid request body", nullptr, ""},
      {"array", "/v1/checkout", "[1,2]", 400, "invalid request body", nullptr, ""},
      {"number pid", "/v1/checkout",
       R"({"product":"Float","user":"u","machine_id":"M","pid":1234,"client_time":"2025-06-30T10:00:00Z"})",
       400, "invalid request body", nullptr, ""},
      {"empty object", "/v1/checkout", "{}", 400, required, nullptr, ""},
      {"null", "/v1/checkout", "null", 400, required, nullptr, ""},
      {"missing user", "/v1/checkout",
       R"({"product":"Float","machine_id":"M","pid":"1","client_time":"2025-06-30T10:00:00Z"})",
       400, required, nullptr, ""},
      {"date only", "/v1/checkout", withTime("2025-06-30"), 400,
       "client_time must be a valid RFC 3339 timestamp", nullptr, ""},
      {"space separated", "/v1/checkout", withTime("2025-06-30 12:00:00"), 400,
       "client_time must be a valid RFC 3339 timestamp", nullptr, ""},
      {"unknown product", "/v1/checkout", checkoutBody("Nope <1>", "M"), 404,
       "unknown product: Nope <1>", nullptr, ""},
      {"all expired", "/v1/checkout", checkoutBody("Expired", "M"), 403,
       "all licenses for this product have expired", &m.deniedExpired, ""},
      {"only other types", "/v1/checkout", checkoutBody("Odd", "M"), 403,
       "all licenses for this product have expired", &m.deniedExpired, ""},
      {"node-locked only, not listed", "/v1/checkout", checkoutBody("NodeOnly", "OTHER"), 403,
       "machine not authorized and no floating seats available", &m.deniedUnauthorized,
       "checkout denied: machine not authorized"},
      {"floating expired, not listed", "/v1/checkout", checkoutBody("FloatExpired", "OTHER"), 403,
       "machine not authorized and no floating seats available", &m.deniedUnauthorized,
       "checkout denied: machine not authorized"},
      {"heartbeat array", "/v1/heartbeat", "[]", 400, "invalid request body", nullptr, ""},
      {"heartbeat empty pid", "/v1/heartbeat", leaseBody("x", ""), 400,
       "lease_id and pid are required", nullptr, ""},
      {"heartbeat unknown", "/v1/heartbeat", leaseBody("no-such", "1"), 404,
       "lease no-such not found", nullptr, ""},
      {"checkin number", "/v1/checkin", R"({"lease_id":5,"pid":"1"})", 400, "invalid request body",
       nullptr, ""},
      {"checkin empty id", "/v1/checkin", leaseBody("", "1"), 400, "lease_id and pid are required",
       nullptr, ""},
      {"checkin unknown", "/v1/checkin", leaseBody("no-such", "1"), 404, "lease no-such not found",
       nullptr, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Counters and log records build up across cases, so both are snapshotted before each request.
    int64_t before = tc.counter ? tc.counter->load() : 0;
    size_t logBefore = f.log().size();
    auto r = f.Post(tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, errorBody(tc.error));
    EXPECT_EQ(r.raw["Content-Type"], "application/json");
    if (tc.counter) {
      EXPECT_EQ(tc.counter->load(), before + 1);
    }
    auto records = f.log().records();
    // Only the records after logBefore belong to this case. A case without warn must log nothing,
    // and a warning must carry exactly product, machine_id and user.
    std::vector<boost::json::object> fresh(records.begin() + logBefore, records.end());
    if (tc.warn.empty()) {
      EXPECT_TRUE(fresh.empty());
    } else {
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0].at("level"), "WARN");
      EXPECT_EQ(fresh[0].at("msg").as_string(), tc.warn);
      EXPECT_EQ(storetest::LogCapture::attrKeys(fresh[0]),
                (std::vector<std::string>{"product", "machine_id", "user"}));
    }
  }
  // No refusal may store a lease or count any kind of checkout.
  EXPECT_TRUE(f.leases().ListAll().empty());
  EXPECT_EQ(m.checkoutsFloating + m.checkoutsNodeLocked + m.checkoutsDuplicate, 0);
}

TEST(LeaseProtocol, FloatingSeatsNodeLockedAndExistingLeases) {
  // A 1500 ms heartbeat interval is reported as heartbeat_interval_seconds 1.5.
  ApiFixture f(licenses(), std::chrono::milliseconds(1500));
  auto& m = f.server().Counters();

  auto a = f.Post("/v1/checkout", checkoutBody("Float", "A", "10"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto aj = a.json();
  std::string idA(aj.at("lease_id").as_string());
  // The reply is compared byte for byte, member order included. days_until_earliest_expiry depends
  // on today's date, so it is read from the reply and spliced into the expected text. With an
  // expiry of 2099-12-31 it must exceed 20000.
  EXPECT_EQ(a.body,
            R"({"lease_id":")" + idA +
                R"(","product":"Float","lease_type":"floating","heartbeat_interval_seconds":1.5,)"
                R"("existing":false,"earliest_expiry":"2099-12-31","days_until_earliest_expiry":)" +
                std::to_string(aj.at("days_until_earliest_expiry").as_int64()) + "}\n");
  EXPECT_GT(aj.at("days_until_earliest_expiry").as_int64(), 20000);

  auto b = f.Post("/v1/checkout", checkoutBody("Float", "B", "20", "bob"));
  ASSERT_EQ(b.status, 200);
  // Both seats taken: a third machine is refused and nothing changes.
  auto c = f.Post("/v1/checkout", checkoutBody("Float", "C", "30", "carol"));
  // Both floating seats are held by A and B, so C gets 409. The WARN record reports the seat count
  // of 2.
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, errorBody("no floating seats available"));
  EXPECT_EQ(m.deniedNoSeats, 1);
  auto denied = f.log().withMsg("checkout denied: no floating seats available");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].at("level"), "WARN");
  EXPECT_EQ(storetest::LogCapture::attrKeys(denied[0]),
            (std::vector<std::string>{"product", "user", "machine_id", "seats"}));
  EXPECT_EQ(denied[0].at("user"), "carol");
  EXPECT_EQ(denied[0].at("seats"), 2);

  // A listed machine gets a node-locked lease even with the floating seats gone.
  auto n = f.Post("/v1/checkout", checkoutBody("Float", "NODE-1", "40"));
  ASSERT_EQ(n.status, 200);
  // NODE-1 is listed on N1, so it gets a node-locked lease. That lease uses no floating seat.
  EXPECT_EQ(n.json().at("lease_type"), "node_locked");
  EXPECT_EQ(m.checkoutsNodeLocked, 1);

  // A second process on A joins A's lease.
  auto a2 = f.Post("/v1/checkout", checkoutBody("Float", "A", "11"));
  ASSERT_EQ(a2.status, 200);
  // A second pid on machine A gets A's lease back with existing true. It counts as a duplicate,
  // not a new floating checkout, so checkoutsFloating stays at 2 (A and B).
  EXPECT_EQ(a2.json().at("lease_id").as_string(), idA);
  EXPECT_EQ(a2.json().at("existing"), true);
  EXPECT_EQ(a2.json().at("lease_type"), "floating");
  EXPECT_EQ(m.checkoutsFloating, 2);
  EXPECT_EQ(m.checkoutsDuplicate, 1);

  auto floating = f.log().withMsg("checkout (floating)");
  ASSERT_EQ(floating.size(), 2u);
  EXPECT_EQ(floating[0].at("level"), "INFO");
  EXPECT_EQ(storetest::LogCapture::attrKeys(floating[0]),
            (std::vector<std::string>{"lease_id", "product", "user", "machine_id"}));
  EXPECT_EQ(floating[0].at("lease_id").as_string(), idA);
  auto nodeLocked = f.log().withMsg("checkout (node-locked)");
  ASSERT_EQ(nodeLocked.size(), 1u);
  EXPECT_EQ(storetest::LogCapture::attrKeys(nodeLocked[0]),
            (std::vector<std::string>{"lease_id", "product", "user", "machine_id"}));
  auto existing = f.log().withMsg("checkout (existing lease returned)");
  ASSERT_EQ(existing.size(), 1u);
  EXPECT_EQ(storetest::LogCapture::attrKeys(existing[0]),
            (std::vector<std::string>{"lease_id", "product", "user", "machine_id", "lease_type"}));
  EXPECT_EQ(existing[0].at("lease_type"), "floating");

  // Heartbeats: a known process, and a new PID that joins the lease.
  EXPECT_EQ(f.Post("/v1/heartbeat", leaseBody(idA, "10")).body, "{\"status\":\"ok\"}\n");
  // Pid 12 was never checked out, yet its heartbeat succeeds and joins A's lease. Heartbeats add
  // no lease, so Float still has three: A, B and NODE-1.
  EXPECT_EQ(f.Post("/v1/heartbeat", leaseBody(idA, "12")).status, 200);
  EXPECT_EQ(m.heartbeats, 2);
  EXPECT_EQ(f.leases().ListByProduct("Float").size(), 3u);

  // Checkins: the lease stays until its last process has gone.
  for (std::string pid : {"10", "11", "99"}) {
    // Pid 99 was never on the lease, but its checkin still answers "released". After 10 and 11
    // leave, pid 12 keeps the lease alive.
    auto r = f.Post("/v1/checkin", leaseBody(idA, pid));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"released\"}\n");
  }
  EXPECT_EQ(f.Post("/v1/heartbeat", leaseBody(idA, "10")).status, 200);  // re-adds pid 10
  EXPECT_EQ(f.Post("/v1/checkin", leaseBody(idA, "12")).status, 200);
  EXPECT_EQ(f.Post("/v1/checkin", leaseBody(idA, "10")).status, 200);
  // Once pids 12 and 10 have checked in, the lease has no process left and is removed, so the
  // heartbeat gets 404. All five checkins are counted and logged, including the one for 99.
  auto gone = f.Post("/v1/heartbeat", leaseBody(idA, "10"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, errorBody("lease " + idA + " not found"));
  EXPECT_EQ(m.checkins, 5);
  auto checkins = f.log().withMsg("checkin");
  ASSERT_EQ(checkins.size(), 5u);
  EXPECT_EQ(storetest::LogCapture::attrKeys(checkins[0]),
            (std::vector<std::string>{"lease_id", "pid"}));
  EXPECT_EQ(checkins[2].at("pid"), "99");

  // The freed seat goes to C now.
  EXPECT_EQ(f.Post("/v1/checkout", checkoutBody("Float", "C", "30")).status, 200);
}

TEST(LeaseProtocol, ExistingFloatingLeaseOfListedMachineIsReturned) {
  // NODE-1 took a floating seat before a license listed it; it gets that lease back.
  ApiFixture f({makeLicense("F1", "P", "floating", 1, {}),
                makeLicense("N1", "P", "node_locked", 0, {"NODE-1"})});
  api::checkoutRequest req{"P", "alice", "NODE-1", "1", "2025-06-30T10:00:00Z"};
  auto held = api::createLease(req, "floating");
  ASSERT_TRUE(held);
  ASSERT_TRUE(f.leases().Checkout(*held, 1));
  // The floating lease is put straight into the store with a limit of 1. NODE-1's HTTP checkout
  // returns it as existing, counted as a duplicate, and no node-locked lease is created.
  auto again = f.Post("/v1/checkout", checkoutBody("P", "NODE-1", "2"));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json().at("existing"), true);
  EXPECT_EQ(again.json().at("lease_type"), "floating");
  EXPECT_EQ(again.json().at("lease_id").as_string(), held->ID);
  EXPECT_EQ(f.server().Counters().checkoutsDuplicate, 1);
  EXPECT_EQ(f.server().Counters().checkoutsNodeLocked, 0);
}

TEST(LeaseProtocol, FailingRandomSourceAnswersJSON500AndStoresNothing) {
  // The fourth fixture argument is a random source that always fails. Lease id creation fails, so
  // the server answers a JSON 500, logs "request failed" with the cause, and counts nothing.
  ApiFixture f({makeLicense("F1", "Float", "floating", 2, {})}, std::chrono::minutes(2), "",
               [](void*, std::size_t) -> base::Status { return base::Fail("entropy gone"); });
  auto r = f.Post("/v1/checkout", checkoutBody("Float", "M"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("internal server error"));
  EXPECT_EQ(r.raw["Content-Type"], "application/json");
  EXPECT_EQ(f.leases().Count(), 0u);
  const auto& m = f.server().Counters();
  EXPECT_EQ(m.checkoutsFloating + m.checkoutsNodeLocked + m.checkoutsDuplicate, 0);
  EXPECT_EQ(m.deniedNoSeats, 0);
  auto failed = f.log().withMsg("request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("level").as_string(), "ERROR");
  EXPECT_NE(failed[0].at("error").as_string().find("entropy gone"), std::string::npos);
}

TEST(LeaseProtocol, AcceptedClientTimesAndCaseInsensitiveMembers) {
  ApiFixture f({makeLicense("F1", "P", "floating", 10, {})}, std::chrono::minutes(2));
  int machine = 0;
  // Fractional seconds with an offset and plain Z are both accepted. Member names match regardless
  // of case ("PRODUCT", "User"), and unknown members and trailing text after the object are
  // ignored. Each body uses a new machine, so each gets a new lease.
  for (std::string t : {"2025-06-30T12:00:00.5+02:00", "2025-06-30T10:00:00Z"}) {
    std::string body = R"({"PRODUCT":"P","User":"u","machine_id":"m)" + std::to_string(machine++) +
                       R"(","pid":"1","client_time":")" + t + R"(","extra":[1,2]} trailing)";
    auto r = f.Post("/v1/checkout", body);
    EXPECT_EQ(r.status, 200) << t << " " << r.body;
    EXPECT_EQ(r.json().at("heartbeat_interval_seconds"), 120);
    // A two-minute interval must be written as the integer 120, not 120.0.
    EXPECT_NE(r.body.find("\"heartbeat_interval_seconds\":120,"), std::string::npos);
  }
}

TEST(LeaseProtocol, ConcurrentCheckoutsGetExactlyTheSeats) {
  constexpr int kSeats = 3, kClients = 40;
  ApiFixture f({makeLicense("F1", "P", "floating", kSeats, {})});
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each client connects first and then spins on go, so the 40 requests reach the server as close
  // together as possible. Exactly 3 may get 200 and the rest 409.
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      testhttp::Client c(f.Port());
      while (!go)
        std::this_thread::yield();
      auto rep =
          c.RoundTrip(testhttp::Post("/v1/checkout", checkoutBody("P", "M" + std::to_string(i))));
      if (rep.result_int() == 200) {
        ++ok;
      } else if (rep.result_int() == 409) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  go = true;
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok, kSeats);
  EXPECT_EQ(refused, kClients - kSeats);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(f.leases().CountFloatingByProduct("P"), kSeats);
  EXPECT_EQ(f.server().Counters().deniedNoSeats, kClients - kSeats);

  // Many processes of one machine at once end on one lease.
  std::set<std::string> ids;
  // Guards ids, which the ten threads fill concurrently.
  std::mutex mu;
  threads.clear();
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      testhttp::Client c(f.Port());
      auto rep =
          c.RoundTrip(testhttp::Post("/v1/checkout", checkoutBody("P", "M0", std::to_string(i))));
      std::lock_guard lock(mu);
      if (rep.result_int() == 200)
        ids.insert(std::string(boost::json::parse(rep.body()).at("lease_id").as_string()));
    });
  }
  for (auto& t : threads)
    t.join();
  // M0 may or may not hold one of the seats; either way its processes share a lease.
  EXPECT_LE(ids.size(), 1u);
}

TEST(LeaseIDs, RandomVersion4Form) {
  // Matches the textual form of a version-4 UUID: lowercase hex, version digit 4, variant digit 8,
  // 9, a or b. All 1000 ids must be distinct.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto made = api::newLeaseID();
    ASSERT_TRUE(made);
    const std::string& id = *made;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(LeaseIDs, CreateLease) {
  api::checkoutRequest req{"P", "alice", "M1", "42", "2025-06-30T10:00:00Z"};
  base::Time now = base::Now();
  // The lease copies user, machine and product from the request and takes the given time as both
  // its checkout time and its first heartbeat. Its single process is keyed by the request's pid.
  // The id is the 36-character UUID form.
  auto made = api::createLease(req, "floating", now);
  ASSERT_TRUE(made);
  const store::Lease& lease = *made;
  EXPECT_EQ(lease.ID.size(), 36u);
  EXPECT_EQ(lease.User, "alice");
  EXPECT_EQ(lease.MachineID, "M1");
  EXPECT_EQ(lease.Product, "P");
  EXPECT_EQ(lease.LeaseType, "floating");
  EXPECT_EQ(lease.CheckedOutAt, now);
  ASSERT_EQ(lease.Processes.size(), 1u);
  EXPECT_EQ(lease.Processes.at("42").PID, "42");
  EXPECT_EQ(lease.Processes.at("42").LastHeartbeat, now);
}

}  // namespace
