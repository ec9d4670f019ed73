// The HTTP server's safety limits: the time allowed for a request's header and the cap
// on connections served at once.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_util.hpp"

namespace {

using testhttp::Client;
using testhttp::Get;
using testhttp::TestServer;

http::Handler ok() {
  return [](const http::Request& r, http::Response& w) { w.body = "ok " + r.path; };
}

TEST(HttpLimits, UnfinishedHeaderIsCutOffButIdleConnectionsStay) {
  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::milliseconds(200);
  TestServer srv(ok(), opts);
  Client idle(srv.Port());
  Client slow(srv.Port());
  slow.Send("GET /slow HTTP/1.1\r\nHo");
  // Closed() blocks until the server ends the connection.
  EXPECT_TRUE(slow.Closed());
  // The idle keep-alive connection outlived the header timeout and still serves.
  EXPECT_EQ(idle.RoundTrip(Get("/idle")).body(), "ok /idle");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idle.RoundTrip(Get("/again")).body(), "ok /again");
}

TEST(HttpLimits, ConnectionsOverTheCapWaitForAFreeSlot) {
  http::ServerOptions opts;
  opts.maxConns = 2;
  TestServer srv(ok(), opts);
  auto a = std::make_unique<Client>(srv.Port());
  auto b = std::make_unique<Client>(srv.Port());
  EXPECT_EQ(a->RoundTrip(Get("/a")).body(), "ok /a");
  EXPECT_EQ(b->RoundTrip(Get("/b")).body(), "ok /b");
  Client c(srv.Port());  // queued by the kernel, not served yet
  c.Send(Get("/c"));
  auto reply = std::async(std::launch::async, [&] { return c.Read().body(); });
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  a.reset();
  EXPECT_EQ(reply.get(), "ok /c");
}

}  // namespace
