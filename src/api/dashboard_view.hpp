// The dashboard's view records and how they are computed from the product pools and
// the leases; rendering lives in dashboard.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "license/pools.hpp"
#include "store/lease.hpp"

namespace api {

struct dashboardLicenseFile {
  std::string Type;
  std::string BadgeClass;
  std::string Capacity;
  std::string Expires;
  std::string ExpiryClass;
  std::string DaysLeft;
  std::string Status;
  std::string StatusClass;
};

struct dashboardLease {
  std::string LeaseID;
  std::string Product;
  std::string User;
  std::string MachineID;
  std::string LeaseType;
  std::string BadgeClass;
  std::string CheckedOutAt;
  std::string LastHeartbeat;
  int64_t ProcessCount = 0;
};

struct dashboardProduct {
  std::string Product;
  int64_t FloatingSeats = 0;
  int64_t FloatingInUse = 0;
  int64_t FloatingAvailable = 0;
  int64_t FloatingPercent = 0;
  std::string FloatingValueClass;
  int64_t NodeLockedPercent = 0;
  int64_t CombinedPercent = 0;
  std::string NodeLockedValueClass;
  int64_t TotalCapacity = 0;
  int64_t FloatingExpired = 0;
  std::string FloatingExpiredLabel;
  int64_t NodeLockedCount = 0;
  int64_t NodeLockedInUse = 0;
  int64_t NodeLockedExpired = 0;
  std::string NodeLockedExpiredLabel;
  int64_t DaysUntilEarliestExpiry = 0;
  std::string ExpiryDisplay;
  std::string ExpiryClass;
  std::string ExpiryLabel;
  int64_t ExpiringLicenseCount = 0;
  std::string ExpiringLicenseLabel;
  bool AllExpired = false;
  std::vector<dashboardLicenseFile> LicenseFiles;
  std::vector<dashboardLease> Leases;
  std::string UsageChart;  // trusted markup; empty without a seat log
};

// A license file that verification refused at the last load.
struct dashboardRejectedFile {
  std::string Path;
  std::string Reason;
  std::string Error;
};

struct dashboardData {
  std::string Logo;  // trusted markup
  std::string FaviconData;
  std::string ServerVersion;
  int64_t LicenseVersion = 0;
  int64_t MinVersion = 0;
  bool AdminAuth = false;
  std::string Error;
  std::vector<dashboardProduct> Products;
  std::vector<dashboardRejectedFile> RejectedFiles;  // only with vendor keys
};

inline constexpr std::string_view kBannerNoLicensesDir =
    "Licenses directory not found. Create the directory and add .lic files, then reload.";
inline constexpr std::string_view kBannerNoLicenses =
    "No licenses loaded. Add .lic files to the licenses directory and reload.";

std::string pluralize(int64_t n, std::string_view singular, std::string_view plural);
std::string expiryDateClass(std::string_view expires, base::SysNanos now = base::Now().wall);
std::string trimExpiry(std::string_view expires);
dashboardLicenseFile buildDashboardLicenseFile(const license::License& lic,
                                               std::string_view badgeClass, std::string capacity,
                                               base::SysNanos now = base::Now().wall);
// "2025-03-07 14:05" in the zone the time carries.
std::string shortDisplayTime(const base::Time& t);

// One product card from its pool and its leases (in lease ID order, as ListByProduct
// hands them out).
dashboardProduct buildDashboardProduct(const std::string& name, const license::ProductConfig& pool,
                                       const std::vector<const store::Lease*>& leases,
                                       base::SysNanos now = base::Now().wall);
dashboardProduct buildDashboardProduct(const std::string& name, const license::ProductConfig& pool,
                                       std::vector<store::Lease> leases,
                                       base::SysNanos now = base::Now().wall);

// The logo and its favicon form.
std::string_view logoSVG();
std::string faviconData();

}  // namespace api
