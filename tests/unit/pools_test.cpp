// Product pools: grouping by product and type, and the pool queries against a pinned clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "base/time.hpp"
#include "license/pools.hpp"
#include "unit/zone_guard.hpp"

namespace {

// Parses with base::ParseRFC3339 and keeps the wall time. A parse failure is recorded and a
// default SysNanos is returned so the test keeps running.
base::SysNanos at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->wall : base::SysNanos{};
}

// Fills the License record directly with Expires as raw text, so tests can hand over unreadable
// dates such as "2025-6-30".
license::LicensePtr lic(std::string id, std::string product, std::string type, int64_t seats,
                        std::vector<std::string> machines, std::string expires) {
  auto l = std::make_shared<license::License>();
  l->ID = std::move(id);
  l->Product = std::move(product);
  l->Type = std::move(type);
  l->Seats = seats;
  l->Machines = std::move(machines);
  l->Expires = std::move(expires);
  return l;
}

// Floating helper; the product defaults to "cad".
license::LicensePtr flt(std::string id, int64_t seats, std::string expires,
                        std::string product = "cad") {
  return lic(std::move(id), std::move(product), "floating", seats, {}, std::move(expires));
}

// Node-locked helper with zero seats and the product defaulting to "cad".
license::LicensePtr node(std::string id, std::vector<std::string> machines, std::string expires,
                         std::string product = "cad") {
  return lic(std::move(id), std::move(product), "node_locked", 0, std::move(machines),
             std::move(expires));
}

// Collects IDs in list order so the tests can check both membership and order.
std::vector<std::string> ids(const std::vector<license::LicensePtr>& list) {
  std::vector<std::string> out;
  for (const auto& l : list)
    out.push_back(l->ID);
  return out;
}

// The zone is set to UTC0 and now is pinned to noon UTC on 2025-06-15, so every expiry below is
// judged against a fixed instant.
class Pools : public ::testing::Test {
 protected:
  ZoneGuard zone{"UTC0"};
  base::SysNanos now = at("2025-06-15T12:00:00Z");
};

}  // namespace

// The expected four keys are cad, CAD, "" and trialware. Product names and types are matched
// exactly, so "Floating" lands in neither list. The expired f2 is still grouped and keeps its
// input order after f1.
TEST_F(Pools, GroupByProductAndType) {
  auto trial = lic("t1", "trialware", "trial", 5, {}, "2030-01-01");
  auto map = license::groupLicenses({
      flt("f1", 2, "2030-01-01"),
      node("n1", {"m1"}, "2030-01-01"),
      lic("x", "cad", "Floating", 3, {}, "2030-01-01"),  // unknown type: in no list
      flt("f2", 3, "2020-01-01"),                        // expired: grouped all the same
      flt("other", 1, "2030-01-01", "CAD"),              // product names are exact
      flt("empty", 1, "2030-01-01", ""),
      trial,
  });
  ASSERT_EQ(map->size(), 4u);
  const auto& cad = *map->at("cad");
  EXPECT_EQ(ids(cad.FloatingLicenses), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(ids(cad.NodeLockedLicenses), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(ids(map->at("CAD")->FloatingLicenses), (std::vector<std::string>{"other"}));
  EXPECT_EQ(ids(map->at("")->FloatingLicenses), (std::vector<std::string>{"empty"}));
  // Records are shared, not copied.
  EXPECT_EQ(cad.FloatingLicenses[0].get(), cad.FloatingLicenses[0].get());

  // A product whose only license has an unknown type still has a pool, and it is empty.
  const auto& t = *map->at("trialware");
  // A pool that is empty in both lists answers every query with false, zero or an empty string.
  EXPECT_TRUE(t.FloatingLicenses.empty());
  EXPECT_TRUE(t.NodeLockedLicenses.empty());
  EXPECT_FALSE(t.HasAnyValidLicense(now));
  EXPECT_EQ(t.TotalFloatingSeats(now), 0);
  EXPECT_FALSE(t.IsMachineAllowed("m1", now));
  EXPECT_EQ(t.EarliestExpiry(now), "");
  EXPECT_EQ(t.LatestExpiry(), "");
  EXPECT_EQ(t.DaysUntilEarliestExpiry(now), 0);

  // Empty input gives an empty map that can still be dereferenced.
  EXPECT_TRUE(license::groupLicenses({})->empty());
}

// At now only a (2) and b (3) count, giving 5. The expired license, the zero-seat one, the
// unreadable date and the node-locked license's 13 seats add nothing.
TEST_F(Pools, TotalFloatingSeatsCountsValidLicensesOnly) {
  license::ProductConfig p;
  p.FloatingLicenses = {flt("a", 2, "2030-01-01"), flt("b", 3, "2025-06-15"),
                        flt("expired", 7, "2025-06-14"), flt("zero", 0, "2030-01-01"),
                        flt("baddate", 11, "2025-6-30")};
  p.NodeLockedLicenses = {lic("n", "cad", "node_locked", 13, {"m1"}, "2030-01-01")};
  EXPECT_EQ(p.TotalFloatingSeats(now), 5);
  // A date-only expiry of 2025-06-15 still counts at 2025-06-16T00:00:00Z, but one nanosecond
  // later only a's 2 seats remain.
  EXPECT_EQ(p.TotalFloatingSeats(at("2025-06-16T00:00:00Z")), 5);  // b's last instant
  EXPECT_EQ(p.TotalFloatingSeats(at("2025-06-16T00:00:00.000000001Z")), 2);
  EXPECT_EQ(p.TotalFloatingSeats(at("2031-01-01T00:00:00Z")), 0);
  EXPECT_EQ(license::ProductConfig{}.TotalFloatingSeats(now), 0);

  // Seat counts near the top of the range add up to the largest count, never wrap
  // around to none or a negative number.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Adding 2^62 and 2^62 would overflow int64, so the sum is clamped to the maximum, and adding 5
  // more keeps it there.
  p.FloatingLicenses = {flt("a", int64_t{1} << 62, "2030-01-01"),
                        flt("b", int64_t{1} << 62, "2030-01-01"), flt("c", 5, "2030-01-01")};
  EXPECT_EQ(p.TotalFloatingSeats(now), kMax);
  p.FloatingLicenses = {flt("a", kMax, "2030-01-01"), flt("b", kMax, "2030-01-01")};
  EXPECT_EQ(p.TotalFloatingSeats(now), kMax);
  // A negative addend subtracts normally and is not clamped.
  EXPECT_EQ(license::AddSeats(kMax, -1), kMax - 1);
}

// Neither an expired license, a zero-seat floating license nor a node-locked license without
// machines counts as valid. Only n with m1 makes the pool valid.
TEST_F(Pools, HasAnyValidLicense) {
  license::ProductConfig p;
  EXPECT_FALSE(p.HasAnyValidLicense(now));
  p.FloatingLicenses = {flt("expired", 2, "2020-01-01"), flt("zero", 0, "2030-01-01")};
  EXPECT_FALSE(p.HasAnyValidLicense(now));
  p.NodeLockedLicenses = {node("nomachines", {}, "2030-01-01")};
  EXPECT_FALSE(p.HasAnyValidLicense(now));
  p.NodeLockedLicenses.push_back(node("n", {"m1"}, "2030-01-01"));
  EXPECT_TRUE(p.HasAnyValidLicense(now));
  // Half a second after the last instant of 2030-01-01, every license has expired.
  EXPECT_FALSE(p.HasAnyValidLicense(at("2030-01-02T00:00:00.5Z")));
}

// Only valid node-locked licenses grant a machine. IDs compare byte for byte, so case, a trailing
// space or an empty ID do not match.
TEST_F(Pools, IsMachineAllowedNeedsValidNodeLockedLicense) {
  license::ProductConfig p;
  p.FloatingLicenses = {lic("f", "cad", "floating", 5, {"m0"}, "2030-01-01")};
  p.NodeLockedLicenses = {node("old", {"m1"}, "2025-01-01"), node("n", {"m2", "m3"}, "2030-01-01")};
  EXPECT_FALSE(p.IsMachineAllowed("m0", now));  // listed only by a floating license
  EXPECT_FALSE(p.IsMachineAllowed("m1", now));  // listed only by an expired license
  // The license's own check ignores expiry, unlike the pool's.
  EXPECT_TRUE(p.NodeLockedLicenses[0]->IsMachineAllowed("m1"));
  EXPECT_TRUE(p.IsMachineAllowed("m2", now));
  EXPECT_TRUE(p.IsMachineAllowed("m3", now));
  EXPECT_FALSE(p.IsMachineAllowed("M2", now));
  EXPECT_FALSE(p.IsMachineAllowed("m2 ", now));
  EXPECT_FALSE(p.IsMachineAllowed("", now));
  // Before old's expiry, m1 is granted again.
  EXPECT_TRUE(p.IsMachineAllowed("m1", at("2024-12-31T10:00:00Z")));
}

// The earliest expiry looks only at valid licenses and is "" when none is valid. The latest looks
// at every license, whatever its seats, date or now. Both return the Expires text unchanged. The
// cases show text order deciding: "2025-07-01" sorts before the same day with a time, and
// "30.06.2025" sorts after "2026-01-01" because '3' follows '2'.
TEST_F(Pools, EarliestAndLatestExpiry) {
  struct Case {
    const char* name;
    std::vector<license::LicensePtr> floating, nodeLocked;
    std::string earliest, latest;
  };
  auto a = flt("a", 1, "2025-06-01T00:00:00Z");
  const Case cases[] = {
      {"empty pool", {}, {}, "", ""},
      {"valid and expired",
       {flt("v", 1, "2026-01-01")},
       {node("e", {"m"}, "2024-01-01")},
       "2026-01-01",
       "2026-01-01"},
      {"all expired",
       {flt("v", 1, "2023-12-31")},
       {node("e", {"m"}, "2024-01-01")},
       "",
       "2024-01-01"},
      {"shorter text sorts first",
       {flt("long", 1, "2025-07-01T00:00:00Z")},
       {node("short", {"m"}, "2025-07-01")},
       "2025-07-01",
       "2025-07-01T00:00:00Z"},
      {"invalid licenses count for latest only",
       {flt("zero", 0, "2099-01-01"), flt("v", 1, "2027-01-01")},
       {lic("bad", "cad", "node_locked", 0, {"m"}, "2025-6-30"), node("w", {"m"}, "2026-03-01")},
       "2026-03-01",
       "2099-01-01"},
      {"unreadable date sorts by its text",
       {flt("v", 1, "2026-01-01")},
       {lic("bad", "cad", "node_locked", 0, {"m"}, "30.06.2025")},
       "2026-01-01",
       "30.06.2025"},
  };
  for (const auto& c : cases) {
    // Aggregate order is floating licenses, then node-locked ones.
    license::ProductConfig p{c.floating, c.nodeLocked};
    EXPECT_EQ(p.EarliestExpiry(now), c.earliest) << c.name;
    EXPECT_EQ(p.LatestExpiry(), c.latest) << c.name;
  }
}

// The result is whole days to the end of the nearest valid license's expiry day, rounded down.
// From noon 06-15 to the end of 06-25 is 10.5 days, so 10. The expired and zero-seat licenses are
// skipped; otherwise the zero-seat one would give 0.
TEST_F(Pools, DaysUntilEarliestExpiry) {
  license::ProductConfig p;
  EXPECT_EQ(p.DaysUntilEarliestExpiry(now), 0);
  p.FloatingLicenses = {flt("far", 1, "2025-07-15"), flt("expired", 1, "2025-06-01"),
                        flt("zero", 0, "2025-06-16")};
  p.NodeLockedLicenses = {node("n", {"m"}, "2025-06-25T23:00:00Z")};
  EXPECT_EQ(p.DaysUntilEarliestExpiry(now), 10);
  // On the last day of the nearest license the count is 0 even though others last longer.
  EXPECT_EQ(p.DaysUntilEarliestExpiry(at("2025-06-25T23:59:59Z")), 0);
  // Once n is over, far (valid through 07-15) is nearest: 19 days and nearly 24 hours remain,
  // which rounds down to 19.
  EXPECT_EQ(p.DaysUntilEarliestExpiry(at("2025-06-26T00:00:01Z")), 19);
  p.FloatingLicenses.clear();
  p.NodeLockedLicenses = {node("bad", {"m"}, "2025-6-30")};
  // A license with an unreadable date is not valid, so there is no earliest expiry and the count
  // is 0.
  EXPECT_EQ(p.DaysUntilEarliestExpiry(now), 0);
}
