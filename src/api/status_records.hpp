// The reply records of the status and license queries, built from the product pools
// and the lease store, and their JSON forms. The dashboard and the metrics page share
// the per-product counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "license/pools.hpp"
#include "store/lease.hpp"

namespace api {

struct ProductStatus {
  std::string product;
  int64_t floatingSeats = 0;
  int64_t floatingInUse = 0;
  int64_t floatingAvailable = 0;  // not clamped: negative when seats were taken away
  int64_t floatingExpiredLicenses = 0;
  int64_t nodeLockedMachines = 0;
  int64_t nodeLockedInUse = 0;
  int64_t nodeLockedExpiredLicenses = 0;
  std::string earliestExpiry;  // omitted from JSON when empty
  int64_t daysUntilEarliestExpiry = 0;
  std::string latestExpiry;  // always present, empty when the pool holds no license
  bool allExpired = false;
  std::vector<store::Lease> leases;
};

struct LicenseInfo {
  std::string id;
  std::string product;
  std::string type;
  int64_t seats = 0;                  // omitted when 0
  std::vector<std::string> machines;  // omitted when empty
  int64_t version = 0;
  std::string expires;
  int64_t daysUntilExpiry = 0;
  std::string status;  // "active" or "expired"
};

// The number of distinct machine identifiers listed by the pool's valid node-locked
// licenses.
int64_t nodeLockedMachineCount(const license::ProductConfig& pc, base::SysNanos now);

// The status of `product` with pool `pc` and its leases, taken from the store.
ProductStatus buildProductStatus(const std::string& product, const license::ProductConfig& pc,
                                 std::vector<store::Lease> leases,
                                 base::SysNanos now = base::Now().wall);
LicenseInfo buildLicenseInfo(const license::License& lic, base::SysNanos now = base::Now().wall);

// Every license of every pool, by product, then by days until expiry.
std::vector<LicenseInfo> buildLicenseList(const license::ProductMap& products,
                                          base::SysNanos now = base::Now().wall);

// The members of the status reply before its product list, up to the key "products".
void writeStatusHead(base::json::Writer& w, std::chrono::nanoseconds heartbeatInterval);
void writeProductStatus(base::json::Writer& w, const ProductStatus& ps);
// The same object up to its lease list: everything before the leases and the opening
// "[" of the list; the caller writes the leases and closes the list and the object.
void writeProductStatusHead(base::json::Writer& w, const ProductStatus& ps);
void writeLicenseInfo(base::json::Writer& w, const LicenseInfo& li);

}  // namespace api
