// The HTTP server's safety limits: the deadlines for a new connection's first byte, a
// request and a reply, the cap on connections served at once with the eviction of idle
// ones, the header budget and the memory a connection keeps between requests.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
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
  opts.requestTimeout = std::chrono::milliseconds(200);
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

TEST(HttpLimits, StalledConnectionsAreCutOff) {
  http::ServerOptions opts;
  opts.firstByteTimeout = std::chrono::milliseconds(200);
  opts.requestTimeout = std::chrono::milliseconds(200);
  TestServer srv(ok(), opts);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"new connection that sends nothing", ""},
      {"header never finished", "GET /slow HTTP/1.1\r\nHo"},
      {"body never finished", "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked body never finished",
       "POST /slow HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv.Port());
    if (!tc.sent.empty()) c.Send(tc.sent);
    EXPECT_TRUE(c.Closed());
  }
  // A connection that sends its request at once is served, and may then idle for longer
  // than any of the deadlines.
  Client prompt(srv.Port());
  EXPECT_EQ(prompt.RoundTrip(Get("/a")).body(), "ok /a");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(prompt.RoundTrip(Get("/b")).body(), "ok /b");
}

TEST(HttpLimits, BusyConnectionsOverTheCapMakeNewcomersWait) {
  http::ServerOptions opts;
  opts.maxConns = 2;
  TestServer srv(ok(), opts);
  // Both connections are in the middle of a request: neither may be closed for another.
  auto a = std::make_unique<Client>(srv.Port());
  auto b = std::make_unique<Client>(srv.Port());
  a->Send("GET /a HTTP/1.1\r\n");
  b->Send("GET /b HTTP/1.1\r\n");
  Client c(srv.Port());  // queued by the kernel, not served yet
  c.Send(Get("/c"));
  auto reply = std::async(std::launch::async, [&] { return c.Read().body(); });
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Once b has its reply it idles, and makes room for the newcomer; a, still busy, stays.
  b->Send("Host: t\r\n\r\n");
  EXPECT_EQ(b->Read().body(), "ok /b");
  EXPECT_EQ(reply.get(), "ok /c");
  EXPECT_TRUE(b->Closed());
  a->Send("Host: t\r\n\r\n");
  EXPECT_EQ(a->Read().body(), "ok /a");
}

TEST(HttpLimits, IdleConnectionsAreClosedToAdmitNewcomers) {
  http::ServerOptions opts;
  opts.maxConns = 2;
  TestServer srv(ok(), opts);
  // The server takes a connection for idle once it turns to read again after the reply,
  // which may be just after the client has that reply: wait for it, so that `first` is
  // the one idle longest.
  auto idle = [&](std::size_t n) {
    for (int i = 0; i < 10000 && srv.server().IdleConnections() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return srv.server().IdleConnections();
  };
  Client first(srv.Port());
  EXPECT_EQ(first.RoundTrip(Get("/first")).body(), "ok /first");
  ASSERT_EQ(idle(1), 1U);
  Client second(srv.Port());
  EXPECT_EQ(second.RoundTrip(Get("/second")).body(), "ok /second");
  ASSERT_EQ(idle(2), 2U);
  // Both idle: the newcomer is served and the connection idle longest makes room.
  Client third(srv.Port());
  EXPECT_EQ(third.RoundTrip(Get("/third")).body(), "ok /third");
  EXPECT_TRUE(first.Closed());
  EXPECT_EQ(second.RoundTrip(Get("/second")).body(), "ok /second");
  // Connections that never sent a byte make room just the same, oldest first.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 5; ++i)
    silent.push_back(std::make_unique<Client>(srv.Port()));
  Client late(srv.Port());
  EXPECT_EQ(late.RoundTrip(Get("/late")).body(), "ok /late");
  EXPECT_TRUE(silent.front()->Closed());
}

// At the cap, an idle connection is closed for a newcomer only while it has read nothing
// of a request; one whose request has arrived is answered. Clients that send again as
// soon as they have a reply, more of them than the cap, keep newcomers arriving just as
// idle connections receive their next request: every request the handler saw must have
// reached its client.
TEST(HttpLimits, EvictionNeverDropsARequestItHasRead) {
  // Each client makes kAttempts requests, more while fewer than kDrops connections have
  // been closed for newcomers (up to kMaxAttempts).
  constexpr int kCap = 3, kClients = 6, kAttempts = 200, kDrops = 10, kMaxAttempts = 2000;
  http::ServerOptions opts;
  opts.maxConns = kCap;
  opts.threads = 4;
  std::atomic<int> calls{0};
  TestServer srv(
      [&](const http::Request& r, http::Response& w) {
        ++calls;
        w.body = "ok " + r.path;
      },
      opts);
  std::atomic<int> replies{0}, dropped{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::unique_ptr<Client> c;
      for (int n = 0; n < kAttempts || (dropped < kDrops && n < kMaxAttempts); ++n) {
        try {
          if (!c) c = std::make_unique<Client>(srv.Port());
          // Now and then a short pause, so that some evictions find a connection idle
          // and close it.
          if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
          c->Send(Get("/x"));
          if (c->Read().body() == "ok /x") {
            ++replies;
          } else {
            ++wrong;
          }
        } catch (const boost::system::system_error&) {
          // Closed to admit a newcomer before its request was read: connect again.
          ++dropped;
          c.reset();
        }
      }
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(dropped, 0);  // evictions did happen
  EXPECT_EQ(calls, replies) << dropped << " requests went unanswered";
}

TEST(HttpLimits, HeaderBudget) {
  TestServer srv(ok());
  auto fields = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += "X-F" + std::to_string(i) + ": v\r\n";
    return s;
  };
  std::string bigExt(600 * 1024, 'e');
  std::string chunked = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the reply of the handler
  } cases[] = {
      {"100 fields", "GET /f HTTP/1.1\r\n" + fields(100) + "\r\n", 0},
      {"101 fields", "GET /f HTTP/1.1\r\n" + fields(101) + "\r\n", 431},
      {"trailers count as fields", chunked + "0\r\n" + fields(99) + "\r\n", 431},
      {"chunk extensions within the budget", chunked + "1;" + bigExt + "\r\na\r\n0\r\n\r\n", 0},
      {"chunk extensions add up",
       chunked + "1;" + bigExt + "\r\na\r\n1;" + bigExt + "\r\nb\r\n0\r\n\r\n", 431},
      {"chunk extension and trailer add up",
       chunked + "1;" + bigExt + "\r\na\r\n0\r\nX-T: " + bigExt + "\r\n\r\n", 431},
      {"chunk extension that never ends", chunked + "1;" + std::string(3 << 20, 'e'), 431},
      {"trailer that never ends", chunked + "0\r\nX-T: " + std::string(3 << 20, 't'), 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv.Port());
    boost::system::error_code ec;
    boost::asio::write(c.socket(), boost::asio::buffer(tc.request), ec);  // may be cut off
    auto rep = c.Read();
    if (tc.status == 0) {
      EXPECT_EQ(rep.result_int(), 200);
      continue;
    }
    EXPECT_EQ(rep.result_int(), tc.status);
    EXPECT_EQ(rep.body(), "431 Request Header Fields Too Large");
    EXPECT_EQ(rep["Connection"], "close");
    EXPECT_EQ(rep["X-Content-Type-Options"], "nosniff");
  }
}

TEST(HttpLimits, OnlyPlainChunkedTransferEncoding) {
  std::atomic<int> served{0};
  TestServer srv([&](const http::Request& r, http::Response& w) {
    ++served;
    w.body = "ok " + r.path + " [" + r.body + "]";
  });
  const char* refused[] = {
      "chunked, identity", "identity", "gzip, chunked", "gzip", "chunked;q=1", "",
  };
  for (const char* te : refused) {
    SCOPED_TRACE(te);
    Client c(srv.Port());
    // Were the coding misread, the bytes after the header would pass for a second request.
    auto rep = c.RoundTrip(std::string("POST /te HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + te +
                           "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + Get("/smuggled"));
    EXPECT_EQ(rep.result_int(), 400);
    EXPECT_EQ(rep.body(), "400 Bad Request");
    EXPECT_EQ(rep["Connection"], "close");
    EXPECT_TRUE(c.Closed());
  }
  {
    SCOPED_TRACE("two Transfer-Encoding fields");
    Client c(srv.Port());
    auto rep = c.RoundTrip(
        "POST /te HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(rep.result_int(), 400);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(served.load(), 0);
  for (const char* te : {"chunked", "Chunked"}) {
    SCOPED_TRACE(te);
    Client c(srv.Port());
    auto rep = c.RoundTrip(std::string("POST /te HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + te +
                           "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(rep.body(), "ok /te [abc]");
    EXPECT_EQ(c.RoundTrip(Get("/next")).body(), "ok /next []");
  }
}

// Resident memory of this process in bytes; -1 where it cannot be read or means little
// (the sanitizers keep freed memory and add shadow memory of their own).
long long residentBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
  // Sanitizers hold freed memory back; Windows has no /proc (under Wine the path reaches
  // Wine's own process, not this program's figure).
  return -1;
#else
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
#endif
}

// Waits until resident memory is below `limit` bytes; the last figure read.
long long residentBelow(long long limit) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long long rss = residentBytes();
  while (rss >= limit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rss = residentBytes();
  }
  return rss;
}

constexpr std::size_t kBigReply = 40 << 20;

http::Handler bigReplies() {
  return [](const http::Request& r, http::Response& w) {
    if (r.path == "/big") {
      w.body.assign(kBigReply, 'x');
    } else {
      w.body = "ok " + r.path;
    }
  };
}

TEST(HttpLimits, KeepAliveConnectionsDoNotKeepLargeReplies) {
  if (residentBytes() < 0) GTEST_SKIP() << "no meaningful resident memory figure here";
  TestServer srv(bigReplies());
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(srv.Port()));
  EXPECT_EQ(clients[0]->RoundTrip(Get("/warm")).body(), "ok /warm");
  long long baseline = residentBytes();
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Client>(srv.Port()));
    EXPECT_EQ(clients.back()->RoundTrip(Get("/big")).body().size(), kBigReply);
  }
  // All ten stay open and idle; none keeps its 40 MB reply.
  long long held = residentBelow(baseline + (64 << 20));
  EXPECT_LT(held - baseline, 64 << 20);
  for (auto& c : clients)
    EXPECT_EQ(c->RoundTrip(Get("/again")).body(), "ok /again");
}

TEST(HttpLimits, RepliesNobodyReadsAreDroppedAtTheWriteDeadline) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
  // Open finding: in a sanitizer build and under Wine this test mostly passes (7-12 s
  // under ASan, 36 s under TSan, 12 s under Wine) but now and then does not finish: once
  // beside the other tests under ASan, once under Wine with every server connection
  // closed and the test's 16 client sockets and the newcomer still open. Until the cause
  // is found it runs in the plain Linux build only.
  GTEST_SKIP()
      << "does not always finish in a sanitizer build or under Wine; see the hardening issue";
#endif
  http::ServerOptions opts;
  opts.maxConns = 16;
  opts.writeTimeout = std::chrono::milliseconds(300);
  TestServer srv(bigReplies(), opts);
  long long baseline = residentBytes();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<Client>(srv.Port()));
    stalled.back()->Send(Get("/big"));
  }
  // Every slot is taken by a reply being written; the newcomer is served once the write
  // deadline has freed a slot.
  Client newcomer(srv.Port());
  EXPECT_EQ(newcomer.RoundTrip(Get("/new")).body(), "ok /new");
  if (baseline >= 0) {
    long long held = residentBelow(baseline + (64 << 20));
    EXPECT_LT(held - baseline, 64 << 20);
  }
  // Each stalled client finds its reply cut short.
  for (auto& c : stalled) {
    std::size_t got = 0;
    boost::system::error_code ec;
    char buf[64 * 1024];
    while (!ec)
      got += c->socket().read_some(boost::asio::buffer(buf), ec);
    EXPECT_LT(got, kBigReply);
  }
}

}  // namespace
