// Server assembly: the product pools, the route table and the reply helpers.
#include "api/server.hpp"

#include <openssl/crypto.h>

#include <mutex>

#include "base/json.hpp"

namespace api {

std::unique_ptr<Metrics> NewMetrics() {
  auto m = std::make_unique<Metrics>();
  m->startTime = base::Now();
  return m;
}

void writeJSON(http::Response& w, int status, std::string body) {
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  body += '\n';
  w.body = std::move(body);
}

void writeError(http::Response& w, int status, std::string_view msg) {
  std::string body;
  base::json::Writer(body).BeginObject().Key("error").String(msg).EndObject();
  writeJSON(w, status, std::move(body));
}

bool Server::requireAdmin(const http::Request& r, http::Response& w) const {
  if (adminKey.empty()) return true;
  std::string_view got = r.Header("X-API-Key");
  // Same length and same bytes, compared in constant time.
  if (got.size() == adminKey.size() &&
      CRYPTO_memcmp(got.data(), adminKey.data(), got.size()) == 0) {
    return true;
  }
  writeError(w, 401, "admin API key required");
  return false;
}

ProductMapPtr Server::products() const {
  std::shared_lock lock(mu);
  return Products;
}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(const std::vector<LicensePtr>& licenses,
                                          std::shared_ptr<store::Store> leaseStore,
                                          std::chrono::nanoseconds heartbeatInterval,
                                          std::string licensesDir, std::string adminKey,
                                          base::Logger logger, ReloadFunc reloadFunc,
                                          Options options) {
  std::shared_ptr<Server> s(new Server());
  s->metrics = NewMetrics();
  s->Store = std::move(leaseStore);
  s->HeartbeatInterval = heartbeatInterval;
  s->LicensesDir = std::move(licensesDir);
  s->Logger = std::move(logger);
  s->adminKey = std::move(adminKey);
  s->reloadFunc = std::move(reloadFunc);
  s->options_ = options;
  s->Products = groupLicenses(licenses);

  // Provisional routing until the router module lands: exact paths, the one-segment
  // product wildcard, GET fallback to the dashboard, 405 otherwise.
  Server* self = s.get();
  s->Handler = [self](const http::Request& r, http::Response& w) {
    const std::string& p = r.path;
    const std::string& m = r.method;
    bool get = m == "GET" || m == "HEAD";
    if (m == "POST") {
      if (p == "/v1/checkout") return self->handleCheckout(r, w);
      if (p == "/v1/checkin") return self->handleCheckin(r, w);
      if (p == "/v1/heartbeat") return self->handleHeartbeat(r, w);
      if (p == "/v1/admin/force-release") return self->handleForceRelease(r, w);
      if (p == "/v1/admin/reload") return self->handleReload(r, w);
      if (p == "/v1/admin/purge-expired") return self->handlePurgeExpired(r, w);
      if (p == "/v1/admin/shutdown") return self->handleShutdown(r, w);
    }
    if (get) {
      if (p == "/v1/status") return self->handleStatus(r, w);
      if (p.starts_with("/v1/status/") && p.size() > 11 && p.find('/', 11) == std::string::npos) {
        return self->handleStatusByProduct(r, w, p.substr(11));
      }
      if (p == "/v1/licenses") return self->handleLicenses(r, w);
      if (p == "/v1/health") return self->handleHealth(r, w);
      if (p == "/v1/metrics") return self->handleMetrics(r, w);
      if (p == "/v1/version") return self->handleVersion(r, w);
      return self->handleDashboard(r, w);
    }
    w.status = 405;
    w.SetHeader("Allow", "GET, HEAD");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.body = "Method Not Allowed\n";
  };

  if (!s->LicensesDir.empty() && s->reloadFunc) {
    s->watchStopCh = std::make_unique<base::OneShot>();
    s->watcher_ = std::jthread([self] { self->watchLicensesDir(); });
  }
  return s;
}

}  // namespace api
