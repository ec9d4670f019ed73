// Status, license list, health and version replies, called through the server's handler.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "license/license.hpp"
#include "store/lease.hpp"
#include "store/lease_store.hpp"
#include "store/store.hpp"
#include "unit/handler_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using testlicense::dateIn;

// The version defaults to 1; a caller passes 0 to model a license whose file gives no version.
license::LicensePtr floating(std::string id, std::string product, int64_t seats, int days,
                             int64_t version = 1) {
  return testlicense::makeLicense(std::move(id), std::move(product), "floating", seats, {},
                                  dateIn(days), version);
}

license::LicensePtr nodeLocked(std::string id, std::string product,
                               std::vector<std::string> machines, int days) {
  return testlicense::makeLicense(std::move(id), std::move(product), "node_locked", 0,
                                  std::move(machines), dateIn(days));
}

// Checks the status, then parses the body with boost::json::parse, which throws on invalid JSON.
class QueryTest : public handlertest::HandlerTest {
 protected:
  boost::json::value getJSON(const std::string& path, int wantStatus = 200) {
    http::Response w = get(path);
    EXPECT_EQ(w.status, wantStatus) << path << ": " << w.body;
    return boost::json::parse(w.body);
  }
};

// Returns the first header whose name matches exactly, or "" when there is none.
std::string header(const http::Response& w, std::string_view name) {
  for (const auto& [k, v] : w.headers) {
    if (k == name) return v;
  }
  return "";
}

// boost::json::object keeps insertion order, so this list shows the member order of the reply.
std::vector<std::string> keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o)
    out.emplace_back(kv.key());
  return out;
}

// Writes a lease with store::WriteLease so the expected lease array can be built from the leases
// the test holds.
std::string leaseJSON(const store::Lease& l) {
  std::string out;
  base::json::Writer w(out);
  store::WriteLease(w, l);
  return out;
}

// Every reply ends in one line break. With no products, status gives products as null while the
// license list gives an empty array, and health reports a warning yet still answers 200.
TEST_F(QueryTest, EmptyServerRepliesVerbatim) {
  start({});
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/status",
       R"({"license_version":1,"min_license_version":1,"heartbeat_interval_seconds":30,"products":null})"},
      {"/v1/licenses", R"({"licenses":[],"total":0})"},
      {"/v1/health",
       R"({"status":"warning","error":"no licenses loaded","server_version":"1.5","license_version":1,"min_license_version":1,"products":0,"leases":0})"},
      {"/v1/version", R"({"version":"1.5"})"},
  };
  for (const auto& [path, want] : cases) {
    http::Response w = get(path);
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, want + "\n") << path;
    EXPECT_EQ(header(w, "Content-Type"), "application/json") << path;
  }
}

TEST_F(QueryTest, HealthWithoutLicensesDirectory) {
  // An empty second argument to start makes health report the licenses directory as missing, even
  // though one product is loaded.
  start({floating("f1", "A", 2, 10)}, "");
  http::Response w = get("/v1/health");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(
      w.body,
      R"({"status":"warning","error":"licenses directory not found","server_version":"1.5","license_version":1,"min_license_version":1,"products":1,"leases":0})"
      "\n");
}

// With no problem the reply has no error member, and it counts both products and both leases.
TEST_F(QueryTest, HealthOkCountsProductsAndLeases) {
  start({floating("f1", "A", 2, 10), nodeLocked("n1", "B", {"m1"}, 10)});
  checkout("A", "m2", "floating");
  checkout("B", "m1", "node_locked");
  http::Response w = get("/v1/health");
  EXPECT_EQ(
      w.body,
      R"({"status":"ok","server_version":"1.5","license_version":1,"min_license_version":1,"products":2,"leases":2})"
      "\n");
}

// 1500ms prints as 1.5, while the default 30 seconds prints with no fraction.
TEST_F(QueryTest, HeartbeatIntervalPrintsFraction) {
  start({}, "set", 1500ms);
  EXPECT_EQ(
      get("/v1/status").body,
      R"({"license_version":1,"min_license_version":1,"heartbeat_interval_seconds":1.5,"products":null})"
      "\n");
}

// Traced: floating seats are 5 plus 2 (f3 has expired), so 7, with 1 in use and 6 available. The
// node-locked machines are m1 and m2 from n1 only. The earliest expiry is f1 at 3 days, and the
// latest is n1 at 20 days.
TEST_F(QueryTest, StatusOfOneProductVerbatim) {
  start({floating("f1", "A", 5, 3), floating("f2", "A", 2, 10), floating("f3", "A", 7, -1),
         nodeLocked("n1", "A", {"m1", "m2"}, 20), nodeLocked("n2", "A", {"m9"}, -2)});
  store::Lease fl = checkout("A", "m5", "floating");
  store::Lease nl = checkout("A", "m1", "node_locked");
  http::Response w = get("/v1/status/A");
  ASSERT_EQ(w.status, 200);
  // Leases come in no particular order.
  std::string leases1 = leaseJSON(fl) + "," + leaseJSON(nl);
  std::string leases2 = leaseJSON(nl) + "," + leaseJSON(fl);
  std::string head =
      R"({"product":"A","floating_seats":7,"floating_in_use":1,"floating_available":6,)"
      R"("floating_expired_licenses":1,"node_locked_machines":2,"node_locked_in_use":1,)"
      R"("node_locked_expired_licenses":1,"earliest_expiry":")" +
      dateIn(3) + R"(","days_until_earliest_expiry":3,"latest_expiry":")" + dateIn(20) +
      R"(","all_expired":false,"leases":[)";
  EXPECT_TRUE(w.body == head + leases1 + "]}\n" || w.body == head + leases2 + "]}\n") << w.body;
}

// Products sort by bytes, so "B" (0x42) comes before "a" and "b". Each product has a fixed member
// order and an empty lease list rather than a missing one.
TEST_F(QueryTest, StatusListsProductsInByteOrderWithEmptyLeaseLists) {
  start({floating("b", "b", 1, 5), floating("B", "B", 1, 5), floating("a", "a", 1, 5)});
  boost::json::value v = getJSON("/v1/status");
  const auto& o = v.as_object();
  EXPECT_EQ(keys(o), (std::vector<std::string>{"license_version", "min_license_version",
                                               "heartbeat_interval_seconds", "products"}));
  std::vector<std::string> names;
  for (const auto& p : o.at("products").as_array()) {
    names.emplace_back(p.at("product").as_string());
    EXPECT_TRUE(p.at("leases").as_array().empty());
    EXPECT_EQ(keys(p.as_object()),
              (std::vector<std::string>{
                  "product", "floating_seats", "floating_in_use", "floating_available",
                  "floating_expired_licenses", "node_locked_machines", "node_locked_in_use",
                  "node_locked_expired_licenses", "earliest_expiry", "days_until_earliest_expiry",
                  "latest_expiry", "all_expired", "leases"}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

// The whole status is built from kept per-lease texts and shared between requests of the
// same store state; it must read byte for byte as the products' own replies, which are
// built from scratch, after every kind of change and when nothing changed.
std::string composedStatus(const std::vector<std::string>& products,
                           const std::function<http::Response(const std::string&)>& get) {
  // Joins each product's own reply in the order given, so callers must list the products in byte
  // order. It assumes the default 30-second heartbeat interval.
  std::string out =
      R"({"license_version":1,"min_license_version":1,"heartbeat_interval_seconds":30,"products":[)";
  for (std::size_t i = 0; i < products.size(); ++i) {
    std::string one = get("/v1/status/" + products[i]).body;
    one.pop_back();  // the line break
    out += (i ? "," : "") + one;
  }
  return out + "]}\n";
}

TEST_F(QueryTest, SharedStatusReadsAsTheProductRepliesAfterEveryChange) {
  start({floating("f1", "A", 5, 3), nodeLocked("n1", "B", {"m1"}, 20), floating("f3", "C", 1, -1)});
  auto getter = [this](const std::string& path) { return get(path); };
  auto check = [&](const char* step) {
    http::Response w = get("/v1/status");
    EXPECT_EQ(w.status, 200) << step;
    EXPECT_EQ(header(w, "Content-Type"), "application/json") << step;
    EXPECT_EQ(w.body, composedStatus({"A", "B", "C"}, getter)) << step;
    // A second read of the same state is the same reply.
    EXPECT_EQ(get("/v1/status").body, w.body) << step;
    return w.body;
  };
  std::string empty = check("no leases");
  store::Lease a = checkout("A", "m2", "floating");
  std::string one = check("checkout");
  EXPECT_NE(one, empty);
  store::Lease b = checkout("B", "m1", "node_locked");
  check("second product");
  // A heartbeat from a new pid adds a process entry keyed by that pid, which the status must show
  // at once.
  ASSERT_TRUE(leaseStore->Heartbeat(a.ID, "4242"));
  std::string beat = check("heartbeat of a new process");
  EXPECT_NE(beat.find(R"("4242":{"pid":"4242")"), std::string::npos);
  // The lease is gone only after both of its processes are removed, the second being "100".
  ASSERT_TRUE(leaseStore->Remove(a.ID, "4242"));
  ASSERT_TRUE(leaseStore->Remove(a.ID, "100"));
  std::string gone = check("checkin");
  EXPECT_EQ(gone.find(a.ID), std::string::npos);
  ASSERT_TRUE(leaseStore->ForceRemove(b.ID));
  // After the last lease is forced out, the reply matches the first one byte for byte.
  EXPECT_EQ(check("force release"), empty);
}

// Readers that each made a change of their own and then read the status, while others
// change the store: every reply is whole JSON and holds the reader's own lease.
TEST_F(QueryTest, SharedStatusNeverOmitsTheReadersOwnAcknowledgedChange) {
  // With 1000 seats per product, none of the 96 checkouts can fail for lack of seats.
  start({floating("f1", "A", 1000, 30), floating("f2", "B", 1000, 30)});
  constexpr int kThreads = 4;
  constexpr int kRounds = 24;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        store::Lease l;
        // IDs are unique per thread and round, so each reader can look for its own lease in the
        // reply.
        l.ID = "lease-" + std::to_string(t) + "-" + std::to_string(i);
        l.User = "u";
        l.MachineID = l.ID;
        l.Product = (i % 2) ? "A" : "B";
        l.LeaseType = "floating";
        l.CheckedOutAt = base::Now();
        l.Processes["7"] = store::ProcessInfo{"7", l.CheckedOutAt};
        if (!leaseStore->Checkout(l, 0)) {
          failures++;
          continue;
        }
        http::Response w = get("/v1/status");
        boost::system::error_code ec;
        // Parsing with an error code lets a broken reply be counted as a failure instead of
        // throwing inside the thread.
        boost::json::value v = boost::json::parse(w.body, ec);
        if (ec || w.body.back() != '\n' ||
            w.body.find("\"lease_id\":\"" + l.ID + "\"") == std::string::npos) {
          failures++;
        }
        // Half of the leases go again, so that states also shrink.
        if (i % 2 == 0 && !leaseStore->ForceRemove(l.ID)) failures++;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  auto v = getJSON("/v1/status");
  std::size_t leases = 0;
  for (const auto& p : v.at("products").as_array())
    leases += p.at("leases").as_array().size();
  EXPECT_EQ(leases, static_cast<std::size_t>(kThreads * kRounds / 2));
}

// With every license expired, earliest_expiry is left out entirely, seats and machines read 0, and
// latest_expiry is the newest of the expired dates. The node-locked lease still counts as in use
// and is listed.
TEST_F(QueryTest, AllExpiredProduct) {
  start(
      {floating("f1", "X", 4, -1), floating("f2", "X", 4, -30), nodeLocked("n1", "X", {"m1"}, -5)});
  checkout("X", "m1", "node_locked");
  boost::json::value v = getJSON("/v1/status/X");
  const auto& o = v.as_object();
  EXPECT_FALSE(o.contains("earliest_expiry"));
  EXPECT_EQ(o.at("floating_seats").as_int64(), 0);
  EXPECT_EQ(o.at("floating_expired_licenses").as_int64(), 2);
  EXPECT_EQ(o.at("node_locked_machines").as_int64(), 0);
  EXPECT_EQ(o.at("node_locked_expired_licenses").as_int64(), 1);
  EXPECT_EQ(o.at("node_locked_in_use").as_int64(), 1);
  EXPECT_EQ(o.at("days_until_earliest_expiry").as_int64(), 0);
  EXPECT_EQ(o.at("latest_expiry").as_string(), dateIn(-1));
  EXPECT_EQ(o.at("all_expired").as_bool(), true);
  EXPECT_EQ(o.at("leases").as_array().size(), 1u);
}

// The leases go into the store before the server starts. Available is 2 − 3 = −1 and is not
// clamped at zero.
TEST_F(QueryTest, FloatingAvailableGoesNegative) {
  // Three floating leases remain from a time when the product had more seats.
  for (int i = 0; i < 3; i++)
    checkout("P", "m" + std::to_string(i), "floating");
  start({floating("f1", "P", 2, 30)});
  boost::json::value v = getJSON("/v1/status/P");
  EXPECT_EQ(v.at("floating_seats").as_int64(), 2);
  EXPECT_EQ(v.at("floating_in_use").as_int64(), 3);
  EXPECT_EQ(v.at("floating_available").as_int64(), -1);
}

// 2^62 plus 2^62 saturates at the int64 maximum, and with nothing in use the available count is
// that maximum too.
TEST_F(QueryTest, HugeSeatCountsDoNotWrap) {
  start({floating("f1", "P", int64_t{1} << 62, 30), floating("f2", "P", int64_t{1} << 62, 40)});
  boost::json::value v = getJSON("/v1/status/P");
  EXPECT_EQ(v.at("floating_seats").as_int64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v.at("floating_available").as_int64(), std::numeric_limits<int64_t>::max());
}

// M is listed by both valid licenses but counted once; Z belongs only to the expired n3.
TEST_F(QueryTest, NodeLockedMachinesCountedOnce) {
  start({nodeLocked("n1", "P", {"M", "N"}, 30), nodeLocked("n2", "P", {"M"}, 40),
         nodeLocked("n3", "P", {"Z"}, -1)});
  boost::json::value v = getJSON("/v1/status/P");
  EXPECT_EQ(v.at("node_locked_machines").as_int64(), 2);
  EXPECT_EQ(v.at("node_locked_expired_licenses").as_int64(), 1);
}

// A lease of another type is listed but counted in neither the floating nor the node-locked
// numbers.
TEST_F(QueryTest, LeaseOfOtherTypeCountsInNeither) {
  start({floating("f1", "P", 2, 30)});
  checkout("P", "m1", "something_else");
  boost::json::value v = getJSON("/v1/status/P");
  EXPECT_EQ(v.at("floating_in_use").as_int64(), 0);
  EXPECT_EQ(v.at("node_locked_in_use").as_int64(), 0);
  EXPECT_EQ(v.at("leases").as_array().size(), 1u);
}

TEST_F(QueryTest, UnknownProductIs404) {
  start({floating("f1", "P", 2, 30)});
  http::Response w = get("/v1/status/nope");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"unknown product: nope\"}\n");
}

// The segment is decoded after the route is matched, so %2F becomes part of the name instead of
// splitting the path. The 404 message shows the decoded name.
TEST_F(QueryTest, ProductPathSegmentIsPercentDecoded) {
  start({floating("f1", "a/b c", 2, 30)});
  boost::json::value v = getJSON("/v1/status/a%2Fb%20c");
  EXPECT_EQ(v.at("product").as_string(), "a/b c");
  http::Response w = get("/v1/status/x%2Fy");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"unknown product: x/y\"}\n");
}

TEST_F(QueryTest, MarkupInProductNamesIsEscaped) {
  start({floating("f<1>", "<b>&co", 2, 30)});
  std::string status = get("/v1/status").body;
  EXPECT_NE(status.find(R"("product":"\u003cb\u003e\u0026co")"), std::string::npos) << status;
  std::string licenses = get("/v1/licenses").body;
  EXPECT_NE(licenses.find(R"({"id":"f\u003c1\u003e","product":"\u003cb\u003e\u0026co")"),
            std::string::npos)
      << licenses;
  EXPECT_EQ(status.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(licenses.find_first_of("<>&"), std::string::npos);
}

// LicensePtr points to a const License, so the cast is needed to give this floating license
// machines before the server starts. Expected order: by product, then by expiry within a product
// (−4, 3, 10), not by ID. A version of 0 is reported as 1. The node-locked entry has no seats
// member, and the floating one with machines has both. The expired license shows 0 days and the
// status "expired".
TEST_F(QueryTest, LicenseListOrderAndMembers) {
  auto both = floating("both", "C", 3, 7, 0);  // version absent in the file
  std::const_pointer_cast<license::License>(both)->Machines = {"m1"};
  start({floating("b1", "B", 1, 1), floating("a10", "A", 2, 10), nodeLocked("a3", "A", {"x"}, 3),
         floating("aold", "A", 2, -4), both});
  http::Response w = get("/v1/licenses");
  ASSERT_EQ(w.status, 200);
  std::string want =
      R"({"licenses":[)"
      R"({"id":"aold","product":"A","type":"floating","seats":2,"version":1,"expires":")" +
      dateIn(-4) +
      R"(","days_until_expiry":0,"status":"expired"},)"
      R"({"id":"a3","product":"A","type":"node_locked","machines":["x"],"version":1,"expires":")" +
      dateIn(3) +
      R"(","days_until_expiry":3,"status":"active"},)"
      R"({"id":"a10","product":"A","type":"floating","seats":2,"version":1,"expires":")" +
      dateIn(10) +
      R"(","days_until_expiry":10,"status":"active"},)"
      R"({"id":"b1","product":"B","type":"floating","seats":1,"version":1,"expires":")" +
      dateIn(1) +
      R"(","days_until_expiry":1,"status":"active"},)"
      R"({"id":"both","product":"C","type":"floating","seats":3,"machines":["m1"],"version":1,"expires":")" +
      dateIn(7) +
      R"(","days_until_expiry":7,"status":"active"})"
      R"(],"total":5})"
      "\n";
  EXPECT_EQ(w.body, want);
}

}  // namespace
