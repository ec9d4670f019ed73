// Status, license list, health and version: read-only views of the pools and leases.
#include <string>
#include <string_view>
#include <vector>

#include "api/server.hpp"
#include "api/status_records.hpp"
#include "base/duration.hpp"
#include "base/json.hpp"
#include "license/license.hpp"

namespace api {

void Server::handleStatus(const http::Request&, http::Response& w) {
  license::ProductMapPtr products = this->products();
  base::SysNanos now = base::Now().wall;

  // With no pools, the reply is the status head, a JSON null and the closing brace. The store is
  // not read, so this answer is 200 even when the store is out of reach.
  if (!products || products->empty()) {
    std::string body;
    base::json::Writer jw(body);
    writeStatusHead(jw, HeartbeatInterval);
    jw.Null();
    jw.EndObject();
    return writeJSON(w, 200, std::move(body));
  }
  // Built once per store state from kept per-lease texts and shared with every request
  // reading the same state; an unreachable store answers before anything is written.
  auto pieces = shared_.StatusBody(*Store, products, HeartbeatInterval, now);
  if (!pieces) return writeStoreError(w, pieces.error());
  writeJSON(w, 200, std::move(*pieces));
}

void Server::handleStatusByProduct(const http::Request&, http::Response& w,
                                   const std::string& product) {
  // The pool snapshot is dropped at the end of this block, before the store is queried. Only the
  // product's config is kept.
  license::ProductConfigPtr pc;
  {
    license::ProductMapPtr products = this->products();
    if (products) {
      auto it = products->find(product);
      if (it != products->end()) pc = it->second;
    }
  }
  // A product missing from the pools gets 404 even when the store still holds leases under that
  // name.
  if (!pc) {
    writeError(w, 404, "unknown product: " + product);
    return;
  }
  auto leases = Store->ListByProduct(product);
  if (!leases) return writeStoreError(w, leases.error());
  std::string body;
  base::json::Writer jw(body);
  writeProductStatus(jw, buildProductStatus(product, *pc, std::move(*leases)));
  writeJSON(w, 200, std::move(body));
}

void Server::handleLicenses(const http::Request&, http::Response& w) {
  license::ProductMapPtr products = this->products();
  std::vector<LicenseInfo> list;
  // With no pools loaded the list stays empty and "total" is 0.
  if (products) list = buildLicenseList(*products);

  std::string body;
  base::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("licenses").BeginArray();
  for (const auto& li : list)
    writeLicenseInfo(jw, li);
  jw.EndArray();
  jw.Key("total").Int(static_cast<int64_t>(list.size()));
  jw.EndObject();
  writeJSON(w, 200, std::move(body));
}

void Server::handleHealth(const http::Request&, http::Response& w) {
  std::size_t productCount = 0;
  {
    license::ProductMapPtr products = this->products();
    if (products) productCount = products->size();
  }
  auto leaseCount = Store->Count();
  const store::StoreHealth storeHealth = Store->Health();

  // Only the first matching problem is reported, in this order: store unreachable, license set
  // differs, no licenses directory, no products. An empty `error` means "ok".
  std::string_view error;
  if (!leaseCount) {
    error = store::kStoreUnavailable;
  } else if (storeHealth.licenseSetDiffers) {
    error = kLicenseSetDiffers;
  } else if (LicensesDir.empty()) {
    error = "licenses directory not found";
  } else if (productCount == 0) {
    error = "no licenses loaded";
  }

  std::string body;
  base::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("status").String(error.empty() ? "ok" : "warning");
  if (!error.empty()) jw.Key("error").String(error);
  jw.Key("server_version").String(kServerVersion);
  jw.Key("license_version").Int(license::Version);
  jw.Key("min_license_version").Int(license::MinVersion);
  jw.Key("products").Int(static_cast<int64_t>(productCount));
  // The "leases" key is left out when the store could not be counted.
  if (leaseCount) jw.Key("leases").Int(static_cast<int64_t>(*leaseCount));
  if (storeHealth.shared) {
    // Only a store shared by several servers has these to tell.
    jw.Key("lease_store").String(leaseCount ? "ok" : "unavailable");
    jw.Key("license_set").String(storeHealth.licenseSetDiffers ? "differs" : "same");
  }
  jw.EndObject();
  // A load balancer takes a server whose lease store is out of reach out of its rotation.
  writeJSON(w, leaseCount ? 200 : 503, std::move(body));
}

void Server::handleVersion(const http::Request&, http::Response& w) {
  std::string body;
  // A fixed body that does not depend on the pools or the store.
  base::json::Writer(body).BeginObject().Key("version").String(kServerVersion).EndObject();
  writeJSON(w, 200, std::move(body));
}

}  // namespace api
