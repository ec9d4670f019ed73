// An API server over real loopback HTTP for handler tests: licenses built in memory, a
// lease store without a file, a captured log, and a client that posts JSON.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/server.hpp"
#include "http_test_util.hpp"
#include "store/store.hpp"
#include "store_fixtures.hpp"
#include "unit/license_fixtures.hpp"

namespace api {
// What tests reach behind the Server's public calls: the admin gate served on its own,
// and the counters set to chosen values.
struct ServerTestAccess {
  // Forwards to the Server's private admin gate; in the gate cases below, a false result comes
  // with the 401 JSON reply already written into w, so callers only act when it returns true.
  static bool requireAdmin(const Server& s, const http::Request& r, http::Response& w) {
    return s.requireAdmin(r, w);
  }
  // Returns the Server's own metrics by reference, so a change made through it shows up in what
  // the server reports.
  static Metrics& counters(Server& s) { return *s.metrics; }
  static void writeStoreError(const Server& s, http::Response& w, const base::Error& err) {
    s.writeStoreError(w, err);
  }
};
}  // namespace api

namespace apitest {

using testlicense::makeLicense;

// Holds one round trip: status and body are copied out of raw so that tests can compare them
// directly. json() throws, through boost::json, when the body is not valid JSON or is not an
// object.
struct Reply {
  int status = 0;
  std::string body;
  testhttp::Reply raw;
  boost::json::object json() const { return boost::json::parse(body).as_object(); }
};

class ApiFixture {
 public:
  // The store is built first because the server config takes it through FileLeaseStore, and the
  // HTTP listener is built last from the finished server's handler. Store, server and listener all
  // log into the same capture, so tests can read what any of them wrote.
  explicit ApiFixture(std::vector<license::LicensePtr> licenses,
                      std::chrono::nanoseconds heartbeat = std::chrono::minutes(2),
                      std::string adminKey = "", api::RandomFunc randomBytes = nullptr) {
    store_ = store::Store::New(std::chrono::minutes(5), "", log_.logger());
    server_ = api::Server::NewServer({.licenses = std::move(licenses),
                                      .store = store::FileLeaseStore(store_),
                                      .heartbeatInterval = heartbeat,
                                      .licensesDir = "",
                                      .adminKey = std::move(adminKey),
                                      .logger = log_.logger(),
                                      .reloadFunc = nullptr,
                                      .randomBytes = std::move(randomBytes)});
    http_ = std::make_unique<testhttp::TestServer>(server_->Handler());
  }
  // Tears the listener down before stopping the store, so that no request is served while the
  // store shuts down.
  ~ApiFixture() {
    http_.reset();
    store_->Stop();
  }

  unsigned short Port() const { return http_->Port(); }
  api::Server& server() { return *server_; }
  store::Store& leases() { return *store_; }
  const storetest::LogCapture& log() const { return log_; }

  // Opens a fresh client on each call, so no connection state carries over between requests. head
  // is passed through to RoundTrip for HEAD replies, which carry a Content-Length but no body.
  Reply Do(std::string_view raw, bool head = false) {
    testhttp::Client c(Port());
    Reply r;
    r.raw = c.RoundTrip(raw, head);
    r.status = r.raw.result_int();
    r.body = r.raw.body();
    return r;
  }
  Reply Post(std::string_view path, std::string_view body) {
    return Do(testhttp::Post(path, body));
  }
  // Any method can be sent with a GET-shaped request, and the route cases below use this to probe
  // POST, DELETE and PUT. head is set only when the method is exactly "HEAD".
  Reply Get(std::string_view path, std::string_view method = "GET") {
    return Do(testhttp::Get(path, method), method == "HEAD");
  }

 private:
  // Declared first so that it is destroyed last: store and server both hold its logger, and
  // members are destroyed in reverse order (http_, server_, store_, then log_).
  storetest::LogCapture log_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<testhttp::TestServer> http_;
};

// Builds a compact checkout request. pid is sent as a JSON string and client_time is fixed, so
// bodies differ only in the arguments passed.
inline std::string checkoutBody(std::string_view product, std::string_view machine,
                                std::string_view pid = "100", std::string_view user = "alice") {
  std::string out;
  base::json::Writer(out)
      .BeginObject()
      .Key("product")
      .String(product)
      .Key("user")
      .String(user)
      .Key("machine_id")
      .String(machine)
      .Key("pid")
      .String(pid)
      .Key("client_time")
      .String("2025-06-30T10:00:00Z")
      .EndObject();
  return out;
}

// Builds the two-field body that carries a lease ID and the pid that owns it.
inline std::string leaseBody(std::string_view leaseID, std::string_view pid) {
  std::string out;
  base::json::Writer(out)
      .BeginObject()
      .Key("lease_id")
      .String(leaseID)
      .Key("pid")
      .String(pid)
      .EndObject();
  return out;
}

}  // namespace apitest
