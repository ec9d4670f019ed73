// Rendering the dashboard page from its template and the view records.
#include "api/dashboard.hpp"

#include <mutex>

#include "api/dashboard_resources.hpp"
#include "tmpl/template.hpp"

namespace api {

namespace {

using tmpl::Value;

// Each field is text already formatted for display. IsExpired is worked out from the Status text
// equal to "expired", so the template can test it as a true-or-false value.
Value toValue(const dashboardLicenseFile& f) {
  Value v = Value::Record();
  v.Set("Type", Value::Text(f.Type))
      .Set("BadgeClass", Value::Text(f.BadgeClass))
      .Set("Capacity", Value::Text(f.Capacity))
      .Set("Expires", Value::Text(f.Expires))
      .Set("ExpiryClass", Value::Text(f.ExpiryClass))
      .Set("DaysLeft", Value::Text(f.DaysLeft))
      .Set("Status", Value::Text(f.Status))
      .Set("StatusClass", Value::Text(f.StatusClass))
      .Set("IsExpired", Value::Bool(f.Status == "expired"));
  return v;
}

Value toValue(const dashboardLease& l) {
  Value v = Value::Record();
  // The keys and items are reserved for nine entries, one for each Set below, so this record fills
  // without growing; a field added below should raise the count.
  v.keys.reserve(9);
  v.items.reserve(9);
  v.Set("LeaseID", Value::Text(l.LeaseID))
      .Set("Product", Value::Text(l.Product))
      .Set("User", Value::Text(l.User))
      .Set("MachineID", Value::Text(l.MachineID))
      .Set("LeaseType", Value::Text(l.LeaseType))
      .Set("BadgeClass", Value::Text(l.BadgeClass))
      .Set("CheckedOutAt", Value::Text(l.CheckedOutAt))
      .Set("LastHeartbeat", Value::Text(l.LastHeartbeat))
      .Set("ProcessCount", Value::Int(l.ProcessCount));
  return v;
}

// The file and lease records are built first and moved into lists. UsageChart is the only field
// here passed as TrustedHTML; all the other strings go in as Text.
Value toValue(const dashboardProduct& p) {
  std::vector<Value> files, leases;
  files.reserve(p.LicenseFiles.size());
  leases.reserve(p.Leases.size());
  for (const auto& f : p.LicenseFiles)
    files.push_back(toValue(f));
  for (const auto& l : p.Leases)
    leases.push_back(toValue(l));
  Value v = Value::Record();
  v.Set("Product", Value::Text(p.Product))
      .Set("FloatingSeats", Value::Int(p.FloatingSeats))
      .Set("FloatingInUse", Value::Int(p.FloatingInUse))
      .Set("FloatingAvailable", Value::Int(p.FloatingAvailable))
      .Set("FloatingPercent", Value::Int(p.FloatingPercent))
      .Set("FloatingValueClass", Value::Text(p.FloatingValueClass))
      .Set("NodeLockedPercent", Value::Int(p.NodeLockedPercent))
      .Set("CombinedPercent", Value::Int(p.CombinedPercent))
      .Set("NodeLockedValueClass", Value::Text(p.NodeLockedValueClass))
      .Set("TotalCapacity", Value::Int(p.TotalCapacity))
      .Set("FloatingExpired", Value::Int(p.FloatingExpired))
      .Set("FloatingExpiredLabel", Value::Text(p.FloatingExpiredLabel))
      .Set("NodeLockedCount", Value::Int(p.NodeLockedCount))
      .Set("NodeLockedInUse", Value::Int(p.NodeLockedInUse))
      .Set("NodeLockedExpired", Value::Int(p.NodeLockedExpired))
      .Set("NodeLockedExpiredLabel", Value::Text(p.NodeLockedExpiredLabel))
      .Set("DaysUntilEarliestExpiry", Value::Int(p.DaysUntilEarliestExpiry))
      .Set("ExpiryDisplay", Value::Text(p.ExpiryDisplay))
      .Set("ExpiryClass", Value::Text(p.ExpiryClass))
      .Set("ExpiryLabel", Value::Text(p.ExpiryLabel))
      .Set("ExpiringLicenseCount", Value::Int(p.ExpiringLicenseCount))
      .Set("ExpiringLicenseLabel", Value::Text(p.ExpiringLicenseLabel))
      .Set("AllExpired", Value::Bool(p.AllExpired))
      .Set("LicenseFiles", Value::List(std::move(files)))
      .Set("Leases", Value::List(std::move(leases)))
      .Set("UsageChart", Value::TrustedHTML(p.UsageChart));
  return v;
}

Value toValue(const dashboardRejectedFile& f) {
  Value v = Value::Record();
  v.Set("Path", Value::Text(f.Path))
      .Set("Reason", Value::Text(f.Reason))
      .Set("Error", Value::Text(f.Error));
  return v;
}

// The top-level record the template renders. Its product and rejected-file lists keep the order of
// the view, so the dashboard's name order carries through unchanged.
Value toValue(const dashboardData& d) {
  std::vector<Value> products, rejected;
  for (const auto& p : d.Products)
    products.push_back(toValue(p));
  for (const auto& f : d.RejectedFiles)
    rejected.push_back(toValue(f));
  Value v = Value::Record();
  // Logo is passed as TrustedHTML, unlike FaviconData and the other strings, which go in as Text.
  v.Set("Logo", Value::TrustedHTML(d.Logo))
      .Set("FaviconData", Value::Text(d.FaviconData))
      .Set("ServerVersion", Value::Text(d.ServerVersion))
      .Set("LicenseVersion", Value::Int(d.LicenseVersion))
      .Set("MinVersion", Value::Int(d.MinVersion))
      .Set("AdminAuth", Value::Bool(d.AdminAuth))
      .Set("Error", Value::Text(d.Error))
      .Set("Products", Value::List(std::move(products)))
      .Set("RejectedFiles", Value::List(std::move(rejected)));
  return v;
}

// A view with one of every record: the shape the template is checked against.
dashboardData sampleData() {
  // One empty file, lease, product and rejected file, so that every list in the sample record
  // holds one element whose fields the compiler can check against the template.
  dashboardProduct p;
  p.LicenseFiles.emplace_back();
  p.Leases.emplace_back();
  dashboardData d;
  d.Products.push_back(std::move(p));
  d.RejectedFiles.emplace_back();
  return d;
}

const base::Result<std::shared_ptr<const tmpl::Template>>& compiledTemplate() {
  // A function-local static is built once, on the first call, and the language makes that first
  // run thread-safe. Its result is kept even when it is a failure, so a failed compile is never
  // tried again.
  static const auto compiled =
      tmpl::Template::Compile("dashboard", resources::dashboard_html, toValue(sampleData()));
  return compiled;
}

}  // namespace

// Forces the one compile and hands back its error, if any.
base::Status checkDashboardTemplate() {
  const auto& t = compiledTemplate();
  if (!t) return std::unexpected(t.error());
  return {};
}

std::string renderDashboard(const dashboardData& data) {
  std::string out;
  // About 600 bytes a lease row; a reserve saves the copies of a growing page.
  std::size_t rows = 0;
  // Counts the lease rows over all products to size the page before rendering.
  for (const auto& p : data.Products)
    rows += p.Leases.size();
  // For example, 10 leases reserve 16384 + 10 × 640 = 22784 bytes. The 640 is a little above the
  // comment's 600 per row.
  out.reserve(16384 + rows * 640);
  // When the template failed to compile, nothing is rendered and the page is an empty string.
  if (const auto& t = compiledTemplate(); t) (*t)->Render(toValue(data), out);
  return out;
}

}  // namespace api
