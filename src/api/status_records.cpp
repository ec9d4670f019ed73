// The status and license records: counts over the pools and the leases, and their
// JSON forms with members in their fixed order.
#include "api/status_records.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/duration.hpp"
#include "license/license.hpp"

namespace api {

// Counts distinct machine identifiers, not licenses: a valid license listing "m1" and another
// listing "m1" and "m2" give 2. Licenses that fail Validate(now) add none. The set holds views
// into the licenses' own strings, so it must not outlive `pc`.
int64_t nodeLockedMachineCount(const license::ProductConfig& pc, base::SysNanos now) {
  std::set<std::string_view> machines;
  for (const auto& lic : pc.NodeLockedLicenses) {
    if (!lic->Validate(now)) continue;
    for (const auto& m : lic->Machines)
      machines.insert(m);
  }
  return static_cast<int64_t>(machines.size());
}

ProductStatus buildProductStatus(const std::string& product, const license::ProductConfig& pc,
                                 std::vector<store::Lease> leases, base::SysNanos now) {
  ProductStatus ps;
  ps.product = product;
  ps.leases = std::move(leases);
  // Leases of any type other than floating or node-locked are counted in neither figure.
  for (const auto& l : ps.leases) {
    if (l.LeaseType == license::TypeFloating) {
      ps.floatingInUse++;
    } else if (l.LeaseType == license::TypeNodeLocked) {
      ps.nodeLockedInUse++;
    }
  }
  // Only licenses that pass Validate(now) add seats. For example, valid licenses of 10 and 5 seats
  // plus an expired one of 20 give floatingSeats 15 and floatingExpiredLicenses 1.
  for (const auto& lic : pc.FloatingLicenses) {
    if (lic->Validate(now)) {
      ps.floatingSeats = license::AddSeats(ps.floatingSeats, lic->Seats);
    } else {
      ps.floatingExpiredLicenses++;
    }
  }
  // The same distinct-machine count as nodeLockedMachineCount, taken here in the same pass that
  // counts the expired node-locked licenses.
  std::set<std::string_view> machines;
  for (const auto& lic : pc.NodeLockedLicenses) {
    if (!lic->Validate(now)) {
      ps.nodeLockedExpiredLicenses++;
      continue;
    }
    for (const auto& m : lic->Machines)
      machines.insert(m);
  }
  ps.nodeLockedMachines = static_cast<int64_t>(machines.size());
  ps.earliestExpiry = pc.EarliestExpiry(now);
  ps.daysUntilEarliestExpiry = pc.DaysUntilEarliestExpiry(now);
  ps.latestExpiry = pc.LatestExpiry();
  ps.allExpired = !pc.HasAnyValidLicense(now);
  // Left unclamped: 15 seats with 18 floating leases give -3. A caller that later replaces
  // floatingInUse must compute this again, as StatusBody does.
  ps.floatingAvailable = ps.floatingSeats - ps.floatingInUse;
  return ps;
}

LicenseInfo buildLicenseInfo(const license::License& lic, base::SysNanos now) {
  LicenseInfo li;
  li.id = lic.ID;
  li.product = lic.Product;
  li.type = lic.Type;
  li.seats = lic.Seats;
  li.machines = lic.Machines;
  li.version = lic.EffectiveVersion();
  li.expires = lic.Expires;
  li.daysUntilExpiry = lic.DaysUntilExpiry(now);
  // Uses the same Validate(now) test as the seat counts, so a license counted as expired there is
  // listed as "expired" here.
  li.status = lic.Validate(now) ? "active" : "expired";
  return li;
}

std::vector<LicenseInfo> buildLicenseList(const license::ProductMap& products, base::SysNanos now) {
  std::vector<LicenseInfo> out;
  // Within each product, floating licenses are gathered before node-locked ones. Because the sort
  // is stable, that order holds between licenses with equal days until expiry.
  for (const auto& [name, pc] : products) {
    for (const auto& lic : pc->FloatingLicenses)
      out.push_back(buildLicenseInfo(*lic, now));
    for (const auto& lic : pc->NodeLockedLicenses)
      out.push_back(buildLicenseInfo(*lic, now));
  }
  std::stable_sort(out.begin(), out.end(), [](const LicenseInfo& a, const LicenseInfo& b) {
    if (a.product != b.product) return a.product < b.product;
    return a.daysUntilExpiry < b.daysUntilExpiry;
  });
  return out;
}

// Stops after the key "products", so the caller must write the product array as that key's value
// next.
void writeStatusHead(base::json::Writer& w, std::chrono::nanoseconds heartbeatInterval) {
  w.BeginObject();
  w.Key("license_version").Int(license::Version);
  w.Key("min_license_version").Int(license::MinVersion);
  w.Key("heartbeat_interval_seconds").Number(base::Seconds(heartbeatInterval));
  w.Key("products");
}

void writeProductStatus(base::json::Writer& w, const ProductStatus& ps) {
  writeProductStatusHead(w, ps);
  // writeProductStatusHead leaves the lease array open; the two closes below end that array and
  // then the product object.
  for (const auto& l : ps.leases)
    store::WriteLease(w, l);
  w.EndArray();
  w.EndObject();
}

void writeProductStatusHead(base::json::Writer& w, const ProductStatus& ps) {
  w.BeginObject();
  w.Key("product").String(ps.product);
  w.Key("floating_seats").Int(ps.floatingSeats);
  w.Key("floating_in_use").Int(ps.floatingInUse);
  w.Key("floating_available").Int(ps.floatingAvailable);
  w.Key("floating_expired_licenses").Int(ps.floatingExpiredLicenses);
  w.Key("node_locked_machines").Int(ps.nodeLockedMachines);
  w.Key("node_locked_in_use").Int(ps.nodeLockedInUse);
  w.Key("node_locked_expired_licenses").Int(ps.nodeLockedExpiredLicenses);
  // earliest_expiry is dropped when empty, while latest_expiry is always written, even as an empty
  // string.
  if (!ps.earliestExpiry.empty()) w.Key("earliest_expiry").String(ps.earliestExpiry);
  w.Key("days_until_earliest_expiry").Int(ps.daysUntilEarliestExpiry);
  w.Key("latest_expiry").String(ps.latestExpiry);
  w.Key("all_expired").Bool(ps.allExpired);
  w.Key("leases").BeginArray();
}

void writeLicenseInfo(base::json::Writer& w, const LicenseInfo& li) {
  w.BeginObject();
  w.Key("id").String(li.id);
  w.Key("product").String(li.product);
  w.Key("type").String(li.type);
  // A license with no seats, such as a node-locked one, omits "seats"; one without machines omits
  // "machines".
  if (li.seats != 0) w.Key("seats").Int(li.seats);
  if (!li.machines.empty()) {
    w.Key("machines").BeginArray();
    for (const auto& m : li.machines)
      w.String(m);
    w.EndArray();
  }
  w.Key("version").Int(li.version);
  w.Key("expires").String(li.expires);
  w.Key("days_until_expiry").Int(li.daysUntilExpiry);
  w.Key("status").String(li.status);
  w.EndObject();
}

}  // namespace api
