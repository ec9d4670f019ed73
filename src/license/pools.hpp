// Product pools: the licenses of one product, grouped by type, and the queries that
// checkout, status, metrics and the dashboard ask of them. Pools never change once built.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "license/license.hpp"

namespace license {

// a + b for seat counts, held at the bounds of the type: a license may grant as many
// seats as a signed 64-bit number holds, and a sum that wrapped around would turn
// plenty of seats into none or a negative count.
inline int64_t AddSeats(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

struct ProductConfig {
  std::vector<LicensePtr> FloatingLicenses;
  std::vector<LicensePtr> NodeLockedLicenses;

  int64_t TotalFloatingSeats(base::SysNanos now = base::Now().wall) const;
  bool HasAnyValidLicense(base::SysNanos now = base::Now().wall) const;
  bool IsMachineAllowed(std::string_view machineID, base::SysNanos now = base::Now().wall) const;
  std::string EarliestExpiry(base::SysNanos now = base::Now().wall) const;
  std::string LatestExpiry() const;
  int64_t DaysUntilEarliestExpiry(base::SysNanos now = base::Now().wall) const;
};

using ProductConfigPtr = std::shared_ptr<const ProductConfig>;
// Keyed by exact product name; std::map keeps the names in byte order.
using ProductMap = std::map<std::string, ProductConfigPtr>;
using ProductMapPtr = std::shared_ptr<const ProductMap>;

ProductMapPtr groupLicenses(const std::vector<LicensePtr>& licenses);

}  // namespace license
