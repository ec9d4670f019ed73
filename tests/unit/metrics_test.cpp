// The metrics page: layout, label escapes, per-product gauges and counters.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/metrics_page.hpp"
#include "api/server.hpp"
#include "api_fixture.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "license/license.hpp"
#include "store/lease_store.hpp"
#include "store/store.hpp"
#include "unit/handler_fixture.hpp"

using namespace std::chrono_literals;

namespace {

// Builds a license through testlicense::makeLicense with the expiry taken from
// testlicense::dateIn(days); the tests pass negative days for licenses that have already expired,
// as the X product below shows.
license::LicensePtr lic(std::string id, std::string product, std::string type, int64_t seats,
                        std::vector<std::string> machines, int days) {
  return testlicense::makeLicense(std::move(id), std::move(product), std::move(type), seats,
                                  std::move(machines), testlicense::dateIn(days));
}

// Fixture for the metrics page: start hands the license list to HandlerTest::start, and page
// fetches /v1/metrics through the fixture's get, so each test starts the server before it reads
// the page.
class MetricsTest : public handlertest::HandlerTest {
 protected:
  void start(const std::vector<license::LicensePtr>& licenses) { HandlerTest::start(licenses); }
  http::Response page() { return get("/v1/metrics"); }
};

// The page with the uptime sample's value replaced by U after checking its form.
std::string withoutUptime(std::string body) {
  // The uptime sample must be a line of its own holding digits, a point and exactly six decimals;
  // only capture group 1 (the number) is later replaced. The regex is static so it is compiled
  // once for all tests.
  static const std::regex uptime("\nlicense_server_uptime_seconds ([0-9]+\\.[0-9]{6})\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(body, m, uptime)) << body;
  // With no match the failed EXPECT is already recorded; the body comes back unchanged so the
  // following comparison still prints the whole page.
  if (m.empty()) return body;
  // Replaces only the number, so "license_server_uptime_seconds 0.001234" becomes
  // "license_server_uptime_seconds U" and the page can be compared exactly with kFreshPage.
  return body.replace(m.position(1), m.length(1), "U");
}

// Expected page of a server with no licenses: every metric keeps its HELP and TYPE lines, the
// per-product gauges have no samples because there are no products, all counters read 0, blocks
// are split by one blank line, and the page ends with a single line break after the last sample.
const char* const kFreshPage =
    R"(# HELP license_version Current license format version supported by this server.
# TYPE license_version gauge
license_version 1

# HELP license_server_min_version Minimum license format version accepted by this server.
# TYPE license_server_min_version gauge
license_server_min_version 1

# HELP license_server_uptime_seconds Time since server start.
# TYPE license_server_uptime_seconds gauge
license_server_uptime_seconds U

# HELP license_floating_seats_total Total floating seats configured.
# TYPE license_floating_seats_total gauge

# HELP license_floating_seats_in_use Floating seats currently checked out.
# TYPE license_floating_seats_in_use gauge

# HELP license_node_locked_machines_total Total node-locked machines configured.
# TYPE license_node_locked_machines_total gauge

# HELP license_node_locked_in_use Node-locked machines currently checked out.
# TYPE license_node_locked_in_use gauge

# HELP license_days_until_expiry Days until earliest license expiry per product.
# TYPE license_days_until_expiry gauge

# HELP license_leases_active Total active leases across all products.
# TYPE license_leases_active gauge
license_leases_active 0

# HELP license_checkouts_total Total successful checkouts.
# TYPE license_checkouts_total counter
license_checkouts_total{type="floating"} 0
license_checkouts_total{type="node_locked"} 0
license_checkouts_total{type="duplicate"} 0

# HELP license_checkins_total Total successful checkins.
# TYPE license_checkins_total counter
license_checkins_total 0

# HELP license_heartbeats_total Total successful heartbeats.
# TYPE license_heartbeats_total counter
license_heartbeats_total 0

# HELP license_force_releases_total Total force-release operations.
# TYPE license_force_releases_total counter
license_force_releases_total 0

# HELP license_leases_reaped_total Total leases reaped by TTL expiry.
# TYPE license_leases_reaped_total counter
license_leases_reaped_total 0

# HELP license_reloads_total Total license reloads.
# TYPE license_reloads_total counter
license_reloads_total 0

# HELP license_denied_total Total denied checkout attempts.
# TYPE license_denied_total counter
license_denied_total{reason="no_seats"} 0
license_denied_total{reason="unauthorized"} 0
license_denied_total{reason="expired"} 0
)";

TEST_F(MetricsTest, FreshServerPage) {
  start({});
  http::Response w = page();
  EXPECT_EQ(w.status, 200);
  // Exactly one header is allowed, so any further header added to the reply fails here.
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, "Content-Type");
  EXPECT_EQ(w.headers[0].second, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(withoutUptime(w.body), kFreshPage);
  // A fresh server has been up for less than a second.
  EXPECT_NE(w.body.find("\nlicense_server_uptime_seconds 0."), std::string::npos);
}

// Expected values traced: A's floating seats are 3 because f2 (4 seats) has expired, and X's 9
// seats count 0. A's node-locked machines are M and N, each counted once, while Q belongs to the
// expired n3. A's earliest expiry among valid licenses is n2 at 5 days; X has no valid license, so
// 0.
TEST_F(MetricsTest, ProductGaugesAndCounters) {
  start({lic("f1", "A", "floating", 3, {}, 10), lic("f2", "A", "floating", 4, {}, -1),
         lic("n1", "A", "node_locked", 0, {"M", "N"}, 20),
         lic("n2", "A", "node_locked", 0, {"M"}, 5), lic("n3", "A", "node_locked", 0, {"Q"}, -1),
         lic("x1", "X", "floating", 9, {}, -3)});
  checkout("A", "m1", "floating");
  checkout("A", "m2", "floating");
  checkout("A", "M", "node_locked");
  checkout("X", "m3", "floating");  // counted although the product has expired
  // The counters are a mutable reference into the running server's Metrics, and the page is read
  // afterwards. Each expected counter equals exactly the amount added here, so the fixture's
  // checkout calls must leave these counters untouched.
  api::Metrics& m = api::ServerTestAccess::counters(*server);
  m.checkoutsFloating += 3;
  m.checkoutsNodeLocked += 1;
  m.checkoutsDuplicate += 2;
  m.checkins += 4;
  m.heartbeats += 5;
  m.forceReleases += 6;
  m.reloads += 7;
  m.deniedNoSeats += 8;
  m.deniedUnauthorized += 9;
  m.deniedExpired += 10;
  // The reaped count lives in the lease store rather than in Metrics, and it feeds
  // license_leases_reaped_total.
  leaseStore->ReapedCount += 11;

  std::string body = withoutUptime(page().body);
  // Each entry carries the leading line break or the trailing blank line of its block. That pins
  // the block's boundaries, the A-before-X order and the absence of extra samples. The active
  // lease count of 4 is the four checkouts above, including the one for the expired X.
  const char* const want[] = {
      "license_floating_seats_total{product=\"A\"} 3\n"
      "license_floating_seats_total{product=\"X\"} 0\n\n",
      "license_floating_seats_in_use{product=\"A\"} 2\n"
      "license_floating_seats_in_use{product=\"X\"} 1\n\n",
      "license_node_locked_machines_total{product=\"A\"} 2\n"
      "license_node_locked_machines_total{product=\"X\"} 0\n\n",
      "license_node_locked_in_use{product=\"A\"} 1\n"
      "license_node_locked_in_use{product=\"X\"} 0\n\n",
      "license_days_until_expiry{product=\"A\"} 5\n"
      "license_days_until_expiry{product=\"X\"} 0\n\n",
      "\nlicense_leases_active 4\n\n",
      "license_checkouts_total{type=\"floating\"} 3\n"
      "license_checkouts_total{type=\"node_locked\"} 1\n"
      "license_checkouts_total{type=\"duplicate\"} 2\n\n",
      "\nlicense_checkins_total 4\n\n",
      "\nlicense_heartbeats_total 5\n\n",
      "\nlicense_force_releases_total 6\n\n",
      "\nlicense_leases_reaped_total 11\n\n",
      "\nlicense_reloads_total 7\n\n",
      "license_denied_total{reason=\"no_seats\"} 8\n"
      "license_denied_total{reason=\"unauthorized\"} 9\n"
      "license_denied_total{reason=\"expired\"} 10\n",
  };
  for (const char* w : want)
    EXPECT_NE(body.find(w), std::string::npos) << w << "\n---\n" << body;
  // The page must end on the last denied sample with a single line break and no trailing blank
  // line, unlike the blocks before it.
  EXPECT_TRUE(body.ends_with("license_denied_total{reason=\"expired\"} 10\n")) << body;
  EXPECT_FALSE(body.ends_with("\n\n"));
}

// appendLabelValue appends the value wrapped in double quotes. Tab, carriage return, other control
// bytes, multi-byte UTF-8 and markup characters pass through byte for byte.
TEST_F(MetricsTest, LabelValuesUseTheExpositionEscapes) {
  // Backslash, double quote and line feed are escaped; all else stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb", "\"a\\nb\""},
      {"tab\there\r\x01", "\"tab\there\r\x01\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"<&>{}=,", "\"<&>{}=,\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    api::appendLabelValue(out, in);
    EXPECT_EQ(out, want) << in;
  }

  // The same escapes must reach the page: the product label of a name holding a quote, a backslash
  // and a line feed shows all three escaped.
  start({lic("f1", "we\"ird\\name\n", "floating", 2, {}, 10)});
  std::string body = page().body;
  EXPECT_NE(body.find("license_floating_seats_total{product=\"we\\\"ird\\\\name\\n\"} 2\n"),
            std::string::npos)
      << body;
}

// appendSecondsFixed6 rounds to the nearest microsecond with halves going up: 1500ns gives
// 0.000002, 999999499ns stays at 0.999999, and 999999500ns carries into the whole seconds as
// 1.000000. 86400s plus 123456789ns gives 86400.123457.
TEST_F(MetricsTest, UptimeHasSixDecimals) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0.000000"},
      {12500ms, "12.500000"},
      {1ns, "0.000000"},
      {1500ns, "0.000002"},
      {999999499ns, "0.999999"},
      {999999500ns, "1.000000"},
      {86400s + 123456789ns, "86400.123457"},
  };
  for (const auto& [d, want] : cases) {
    std::string out;
    api::appendSecondsFixed6(out, d);
    EXPECT_EQ(out, want) << d.count();
  }
}

}  // namespace
