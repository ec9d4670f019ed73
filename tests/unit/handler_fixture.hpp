// The API server's handler called directly, without HTTP: licenses built in memory, a
// lease store whose file lives in a per-test temporary folder, and leases taken through
// the store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "license/license.hpp"
#include "store/lease.hpp"
#include "store/lease_store.hpp"
#include "store/store.hpp"
#include "unit/license_fixtures.hpp"

namespace handlertest {

// A GET of `path` through the server's handler.
inline http::Response get(api::Server& server, const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  http::Response w;
  server.Handler()(r, w);
  // A body shared in pieces (the status reply) reads as the one text it is sent as.
  if (!w.pieces.empty()) {
    w.body = w.JoinedBody();
    w.pieces.clear();
  }
  return w;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("calvorent-handler-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    leaseStore = store::Store::New(std::chrono::hours(1), (dir / ".leases").string(),
                                   base::Logger::Discard(), {.reapPeriod = std::chrono::hours(1)});
  }
  void TearDown() override {
    server.reset();
    if (leaseStore) leaseStore->Stop();
    leaseStore.reset();
    std::filesystem::remove_all(dir);
  }

  // Starts the server; `licensesDir` "set" means the test's folder, "" none.
  void start(const std::vector<license::LicensePtr>& licenses, std::string licensesDir = "set",
             std::chrono::nanoseconds heartbeat = std::chrono::seconds(30)) {
    if (licensesDir == "set") licensesDir = dir.string();
    server = api::Server::NewServer({.licenses = licenses,
                                     .store = store::FileLeaseStore(leaseStore),
                                     .heartbeatInterval = heartbeat,
                                     .licensesDir = licensesDir,
                                     .adminKey = "",
                                     .logger = base::Logger::Discard(),
                                     .reloadFunc = nullptr});
  }

  http::Response get(const std::string& path) { return handlertest::get(*server, path); }

  // A new lease of alice's process 100, taken through the store.
  store::Lease checkout(const std::string& product, const std::string& machine,
                        const std::string& type, int64_t maxSeats = 100) {
    store::Lease l;
    l.ID = "lease-" + std::to_string(++leaseCount);
    l.User = "alice";
    l.MachineID = machine;
    l.Product = product;
    l.LeaseType = type;
    l.CheckedOutAt = base::Now();
    l.Processes["100"] = store::ProcessInfo{"100", l.CheckedOutAt};
    auto res = leaseStore->Checkout(l, maxSeats);
    EXPECT_TRUE(res.has_value());
    return res ? res->lease : l;
  }

  std::filesystem::path dir;
  std::shared_ptr<store::Store> leaseStore;
  std::shared_ptr<api::Server> server;
  int leaseCount = 0;
};

}  // namespace handlertest
