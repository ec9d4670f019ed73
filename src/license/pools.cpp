// Product pools: grouping the loaded licenses by product and the pool queries. Every
// query validates each license it looks at against `now`; nothing is cached.
#include "license/pools.hpp"

#include <limits>

namespace license {

namespace {

bool valid(const LicensePtr& lic, base::SysNanos now) {
  return lic->Validate(now).has_value();
}

// Floating licenses first, then node-locked ones: the order every query walks.
template <class F>
void forEach(const ProductConfig& p, F&& f) {
  for (const auto& lic : p.FloatingLicenses)
    f(lic);
  for (const auto& lic : p.NodeLockedLicenses)
    f(lic);
}

}  // namespace

int64_t ProductConfig::TotalFloatingSeats(base::SysNanos now) const {
  int64_t total = 0;
  for (const auto& lic : FloatingLicenses) {
    if (valid(lic, now)) total = AddSeats(total, lic->Seats);
  }
  return total;
}

bool ProductConfig::HasAnyValidLicense(base::SysNanos now) const {
  for (const auto& lic : FloatingLicenses) {
    if (valid(lic, now)) return true;
  }
  for (const auto& lic : NodeLockedLicenses) {
    if (valid(lic, now)) return true;
  }
  return false;
}

bool ProductConfig::IsMachineAllowed(std::string_view machineID, base::SysNanos now) const {
  for (const auto& lic : NodeLockedLicenses) {
    if (valid(lic, now) && lic->IsMachineAllowed(machineID)) return true;
  }
  return false;
}

std::string ProductConfig::EarliestExpiry(base::SysNanos now) const {
  std::string earliest;
  bool found = false;
  forEach(*this, [&](const LicensePtr& lic) {
    if (!valid(lic, now)) return;
    // Raw texts in byte order; only a strictly smaller one replaces the first found.
    if (!found || lic->Expires < earliest) {
      earliest = lic->Expires;
      found = true;
    }
  });
  return earliest;
}

std::string ProductConfig::LatestExpiry() const {
  std::string latest;
  bool found = false;
  forEach(*this, [&](const LicensePtr& lic) {
    if (!found || lic->Expires > latest) {
      latest = lic->Expires;
      found = true;
    }
  });
  return latest;
}

int64_t ProductConfig::DaysUntilEarliestExpiry(base::SysNanos now) const {
  int64_t best = 0;
  bool found = false;
  forEach(*this, [&](const LicensePtr& lic) {
    if (!valid(lic, now)) return;
    int64_t d = lic->DaysUntilExpiry(now);
    if (!found || d < best) {
      best = d;
      found = true;
    }
  });
  return best;
}

ProductMapPtr groupLicenses(const std::vector<LicensePtr>& licenses) {
  // Built as mutable pools, frozen behind const pointers once every license is placed.
  std::map<std::string, std::shared_ptr<ProductConfig>> pools;
  for (const auto& lic : licenses) {
    auto& pool = pools[lic->Product];
    if (!pool) pool = std::make_shared<ProductConfig>();
    if (lic->Type == TypeFloating) {
      pool->FloatingLicenses.push_back(lic);
    } else if (lic->Type == TypeNodeLocked) {
      pool->NodeLockedLicenses.push_back(lic);
    }
  }
  auto out = std::make_shared<ProductMap>();
  for (auto& [name, pool] : pools)
    out->emplace(name, std::move(pool));
  return out;
}

}  // namespace license
