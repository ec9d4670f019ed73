// Server assembly: the product pools, the route table and the reply helpers.
#include "api/server.hpp"

#include <mutex>

#include "api/body.hpp"
#include "api/license_set.hpp"
#include "base/json.hpp"
#include "base/secure.hpp"
#include "http/origin.hpp"
#include "http/router.hpp"
#include "store/store.hpp"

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

void writeJSON(http::Response& w, int status, std::vector<SharedText> pieces) {
  static const SharedText kLineEnd = std::make_shared<const std::string>("\n");
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  w.body.clear();
  w.pieces = std::move(pieces);
  w.pieces.push_back(kLineEnd);
}

void writeError(http::Response& w, int status, std::string_view msg) {
  std::string body;
  base::json::Writer(body).BeginObject().Key("error").String(msg).EndObject();
  writeJSON(w, status, std::move(body));
}

bool Server::requireAdmin(const http::Request& r, http::Response& w) const {
  // A page of another site can make a visitor's browser post here (a form or a text body
  // needs no preflight), with no admin key set or from a machine the key was given to:
  // such a request is refused before, and whatever, the key it carries.
  if (http::FromAnotherSite(r)) {
    writeError(w, 403, "cross-origin admin request refused");
    return false;
  }
  if (adminKey.empty()) return true;
  std::string_view got = r.Header("X-API-Key");
  // Same length and same bytes, compared in constant time.
  if (base::ConstantTimeEqual(got, adminKey)) {
    return true;
  }
  writeError(w, 401, "admin API key required");
  return false;
}

void Server::writeStoreError(http::Response& w, const base::Error& err) const {
  if (base::Is(err, store::ErrLeaseNotFound)) return writeError(w, 404, err.text());
  if (base::Is(err, store::ErrNoFloatingSeats)) return writeError(w, 409, err.text());
  if (base::Is(err, store::ErrTooManyProcesses)) return writeError(w, 409, err.text());
  if (base::Is(err, store::ErrStoreUnavailable))
    return writeError(w, 503, store::kStoreUnavailable);
  writeUnexpected(w, err);
}

void Server::writeUnexpected(http::Response& w, const base::Error& err) const {
  Logger.Error("request failed", {{"error", err}});
  writeError(w, 500, kInternalError);
}

bool Server::RunsInline(const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  return r.path == "/v1/version" || r.path == "/v1/licenses";
}

license::ProductMapPtr Server::products() const {
  std::shared_lock lock(mu);
  return Products;
}

// The watcher thread is joined when the server goes; it must be told to end first, or a
// server dropped without StopWatcher would wait for it forever.
Server::~Server() {
  StopWatcher();
  shutdownCancel_.Raise();
  if (shutdownTask_.joinable()) shutdownTask_.join();
}

Server::Server(Options options)
    : Store(std::move(options.store)),
      HeartbeatInterval(options.heartbeatInterval),
      LicensesDir(std::move(options.licensesDir)),
      Logger(std::move(options.logger)),
      adminKey(std::move(options.adminKey)),
      reloadFunc(std::move(options.reloadFunc)),
      Verification(options.verification),
      metrics(NewMetrics()),
      Products(license::groupLicenses(options.licenses)) {
  Store->RecordLicenseSet(licenseSetDigest(options.licenses));
  // The periods, the random source and the seat log stay; the rest now lives in the
  // members above.
  options.licenses.clear();
  options_ = std::move(options);
  if (!options_.randomBytes) options_.randomBytes = base::RandomBytes;
}

std::shared_ptr<Server> Server::NewServer(Options options) {
  std::shared_ptr<Server> s(new Server(std::move(options)));

  // Routes in registration order; the router picks the most specific match.
  Server* self = s.get();
  auto router = std::make_shared<http::Router>();
  auto bind = [self](void (Server::*h)(const http::Request&, http::Response&)) {
    return [self, h](const http::Request& r, http::Response& w, const http::Params&) {
      (self->*h)(r, w);
    };
  };
  router->Handle("POST", "/v1/checkout", bind(&Server::handleCheckout));
  router->Handle("POST", "/v1/checkin", bind(&Server::handleCheckin));
  router->Handle("POST", "/v1/heartbeat", bind(&Server::handleHeartbeat));
  router->Handle("GET", "/v1/status", bind(&Server::handleStatus));
  router->Handle("GET", "/v1/status/{product}",
                 [self](const http::Request& r, http::Response& w, const http::Params& p) {
                   self->handleStatusByProduct(r, w, std::string(p.Get("product")));
                 });
  router->Handle("GET", "/v1/licenses", bind(&Server::handleLicenses));
  router->Handle("POST", "/v1/admin/force-release", bind(&Server::handleForceRelease));
  router->Handle("POST", "/v1/admin/reload", bind(&Server::handleReload));
  router->Handle("POST", "/v1/admin/purge-expired", bind(&Server::handlePurgeExpired));
  router->Handle("POST", "/v1/admin/shutdown", bind(&Server::handleShutdown));
  router->Handle("GET", "/v1/health", bind(&Server::handleHealth));
  router->Handle("GET", "/v1/metrics", bind(&Server::handleMetrics));
  router->Handle("GET", "/v1/version", bind(&Server::handleVersion));
  router->Handle("GET", "/v1/identity", bind(&Server::handleIdentity));
  if (s->options_.usage) router->Handle("GET", "/v1/usage", bind(&Server::handleUsage));
  router->Handle("GET", "/", bind(&Server::handleDashboard));
  // The memory of a burst of requests of any kind goes back to the system after it.
  s->handler_ = maxBodyMiddleware([router, self](const http::Request& r, http::Response& w) {
    self->burstMemory_.Begin();
    struct End {
      BurstMemory& m;
      ~End() { m.End(); }
    } end{self->burstMemory_};
    router->Serve(r, w);
  });

  if (!s->LicensesDir.empty() && s->reloadFunc) {
    s->watchStopCh = std::make_unique<base::OneShot>();
    s->watcher_ = std::jthread([self] { self->watchLicensesDir(); });
  }
  return s;
}

}  // namespace api
