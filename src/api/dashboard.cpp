// The operator dashboard: one card per product, for any GET that no other route takes.
#include "api/dashboard.hpp"

#include "api/dashboard_usage.hpp"
#include "api/server.hpp"

namespace api {

void Server::handleDashboard(const http::Request&, http::Response& w) {
  auto products = this->products();
  const auto now = base::Now().wall;

  dashboardData d;
  d.Logo = std::string(logoSVG());
  d.FaviconData = faviconData();
  d.ServerVersion = kServerVersion;
  d.LicenseVersion = license::Version;
  d.MinVersion = license::MinVersion;
  d.AdminAuth = !adminKey.empty();
  if (LicensesDir.empty()) {
    d.Error = kBannerNoLicensesDir;
  } else if (!products || products->empty()) {
    d.Error = kBannerNoLicenses;
  }
  if (products) {
    // The map keeps its names in ascending byte order.
    for (const auto& [name, pool] : *products) {
      auto leases = Store->ListByProduct(name);
      if (!leases) return writeStoreError(w, leases.error());
      d.Products.push_back(buildDashboardProduct(name, *pool, std::move(*leases), now));
    }
  }
  if (options_.usage && products) {
    std::vector<std::string> names;
    for (const auto& [name, pool] : *products)
      names.push_back(name);
    auto week = lastWeekUsage(*options_.usage, names, base::InLocal(now));
    for (auto& p : d.Products) {
      if (auto it = week.find(p.Product); it != week.end()) {
        p.UsageChart = usageChartSVG(it->second, p.TotalCapacity);
      }
    }
  }

  if (Verification) {
    for (const auto& r : Verification->Current()->rejected) {
      d.RejectedFiles.push_back({r.path, std::string(license::RejectionName(r.reason)), r.error});
    }
  }

  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // No page of another site may frame the dashboard and lure clicks onto its buttons.
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  w.status = 200;
  w.body = renderDashboard(d);
}

}  // namespace api
