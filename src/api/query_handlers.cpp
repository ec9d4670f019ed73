// Status, license list, health and version: read-only views of the pools and leases.
#include <map>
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

  // The leases first: an unreachable store answers before anything is written.
  base::Result<std::vector<store::Lease>> all;
  if (products && !products->empty()) {
    all = Store->ListAll();
    if (!all) return writeStoreError(w, all.error());
  }

  std::string body;
  base::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("license_version").Int(license::Version);
  jw.Key("min_license_version").Int(license::MinVersion);
  jw.Key("heartbeat_interval_seconds").Number(base::Seconds(HeartbeatInterval));
  jw.Key("products");
  if (!products || products->empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    // One copy of the leases, sorted out by product, rather than one scan of the store
    // per product.
    std::map<std::string_view, std::vector<store::Lease>> byProduct;  // keys from *products
    for (auto& l : *all) {
      auto p = products->find(l.Product);
      if (p != products->end()) byProduct[p->first].push_back(std::move(l));
    }
    // The map keeps product names in byte order.
    for (const auto& [name, pc] : *products) {
      auto it = byProduct.find(name);
      std::vector<store::Lease> leases;
      if (it != byProduct.end()) leases = std::move(it->second);
      writeProductStatus(jw, buildProductStatus(name, *pc, std::move(leases), now));
    }
    jw.EndArray();
  }
  jw.EndObject();
  writeJSON(w, 200, std::move(body));
}

void Server::handleStatusByProduct(const http::Request&, http::Response& w,
                                   const std::string& product) {
  license::ProductConfigPtr pc;
  {
    license::ProductMapPtr products = this->products();
    if (products) {
      auto it = products->find(product);
      if (it != products->end()) pc = it->second;
    }
  }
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
  base::json::Writer(body).BeginObject().Key("version").String(kServerVersion).EndObject();
  writeJSON(w, 200, std::move(body));
}

}  // namespace api
