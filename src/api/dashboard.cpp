// The operator dashboard: one card per product, for any GET that no other route takes.
#include "api/dashboard.hpp"

#include <chrono>

#include "api/dashboard_usage.hpp"
#include "api/server.hpp"

namespace api {

void Server::handleDashboard(const http::Request&, http::Response& w) {
  auto products = this->products();
  const auto now = base::Now().wall;
  // The leases of the store's current state, grouped once per state for every page and
  // reply that reads it.
  auto groups = shared_.Groups(*Store);
  if (!groups) return writeStoreError(w, groups.error());

  PageState state;
  state.version = (*groups)->version;
  state.second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  state.products = products;
  const auto outcome = Verification ? Verification->Current() : nullptr;
  state.verification = outcome;
  if (options_.usage && products) {
    // The seat log's files after the seat changes made before this request; a log in the
    // shared database, or files that cannot be compared, give every request its own page.
    if (const std::string dir = options_.usage->FilesDir(); !dir.empty()) {
      options_.usage->Flush();
      state.other = usageLogState(dir);
    }
    if (state.other.empty()) state.version = 0;
  }

  // One page per state, shared by the requests that read it.
  auto page = dashboard_.Get(state, [&] {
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
      std::vector<const store::Lease*> leases;
      // The map keeps its names in ascending byte order.
      for (const auto& [name, pool] : *products) {
        leases.clear();
        if (const ProductLeases* found = (*groups)->Find(name); found != nullptr) {
          for (const auto& t : found->leases)
            leases.push_back(&t->lease);
        }
        d.Products.push_back(buildDashboardProduct(name, *pool, leases, now));
      }
    }
    if (options_.usage && products) {
      std::vector<std::string> names;
      for (const auto& [name, pool] : *products)
        names.push_back(name);
      auto week =
          lastWeekUsage(*options_.usage, names, base::InLocal(now), usageReplays_, state.other);
      for (auto& p : d.Products) {
        if (auto it = week.find(p.Product); it != week.end()) {
          p.UsageChart = usageChartSVG(it->second, p.TotalCapacity);
        }
      }
    }
    if (outcome) {
      for (const auto& r : outcome->rejected) {
        d.RejectedFiles.push_back({r.path, std::string(license::RejectionName(r.reason)), r.error});
      }
    }
    return renderDashboard(d);
  });

  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // No page of another site may frame the dashboard and lure clicks onto its buttons.
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  w.status = 200;
  w.body.clear();
  w.pieces = {std::move(page)};
}

}  // namespace api
