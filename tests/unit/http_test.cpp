// The HTTP server over real loopback connections: keep-alive, HEAD, the body limit,
// 100-continue, malformed requests, listen errors, TLS and graceful shutdown.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if CALVORENT_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/http/write.hpp>

#include "http_test_util.hpp"

namespace {

using namespace testhttp;

http::ServerOptions options(std::string addr, std::string cert = "", std::string key = "") {
  http::ServerOptions o;
  o.addr = std::move(addr);
  o.certFile = std::move(cert);
  o.keyFile = std::move(key);
  return o;
}

http::Handler echo() {
  return [](const http::Request& r, http::Response& w) {
    w.SetHeader("Content-Type", "text/plain");
    w.body = r.method + " " + r.path + " " + std::to_string(r.body.size()) +
             (r.bodyTooLarge ? " too-large" : "") + " [" + r.body + "]";
  };
}

TEST(HttpServer, KeepAliveRepliesWithDateAndLength) {
  TestServer srv(echo());
  Client c(srv.Port());
  for (int i = 0; i < 3; ++i) {
    auto rep = c.RoundTrip(Get("/a/b%2Fc?x=1"));
    EXPECT_EQ(rep.result_int(), 200);
    EXPECT_EQ(rep.body(), "GET /a/b%2Fc 0 []");
    EXPECT_FALSE(rep["Date"].empty());
    EXPECT_TRUE(rep["Date"].ends_with(" GMT"));
    EXPECT_EQ(rep["Content-Length"], std::to_string(rep.body().size()));
    EXPECT_EQ(rep["Content-Type"], "text/plain");
    EXPECT_TRUE(rep.keep_alive());
  }
  auto rep = c.RoundTrip(Post("/p", R"({"a":1})"));
  EXPECT_EQ(rep.body(), R"(POST /p 7 [{"a":1}])");
  // Pipelined requests come back in order.
  c.Send(Get("/one") + Get("/two"));
  EXPECT_EQ(c.Read().body(), "GET /one 0 []");
  EXPECT_EQ(c.Read().body(), "GET /two 0 []");
}

TEST(HttpServer, HeadKeepsLengthAndDropsBody) {
  TestServer srv([](const http::Request&, http::Response& w) { w.body = "hello"; });
  Client c(srv.Port());
  auto rep = c.RoundTrip(Get("/", "HEAD"), /*head=*/true);
  EXPECT_EQ(rep.result_int(), 200);
  EXPECT_EQ(rep["Content-Length"], "5");
  // Had the body gone out, it would be read as the start of this reply.
  rep = c.RoundTrip(Get("/"));
  EXPECT_EQ(rep.body(), "hello");
}

TEST(HttpServer, ConnectionCloseAndHttp10) {
  TestServer srv(echo());
  {
    Client c(srv.Port());
    auto rep = c.RoundTrip("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rep["Connection"], "close");
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(srv.Port());
    auto rep = c.RoundTrip("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(rep.body(), "GET /x 0 []");
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(srv.Port());
    auto rep = c.RoundTrip("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(rep["Connection"], "keep-alive");
    EXPECT_EQ(c.RoundTrip("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").body(),
              "GET /y 0 []");
  }
}

TEST(HttpServer, BodyLimit) {
  http::ServerOptions opts;
  opts.maxBodyBytes = 16;
  TestServer srv(echo(), opts);
  std::string at(16, 'a'), over(40, 'b');
  std::string chunkedOver =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\nbbbbbbbbbb\r\n1e\r\nbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\r\n0\r\n\r\n";
  std::string chunkedAt =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\naaaaaa\r\na\r\naaaaaaaaaa\r\n0\r\n\r\n";
  struct Case {
    std::string name, request, body;
    bool tooLarge;
  } cases[] = {
      {"length at limit", Post("/p", at), "POST /p 16 [" + at + "]", false},
      {"length over limit", Post("/p", over), "POST /p 16 too-large [" + over.substr(0, 16) + "]",
       true},
      {"chunked at limit", chunkedAt, "POST /c 16 [" + at + "]", false},
      {"chunked over limit", chunkedOver, "POST /c 16 too-large [" + over.substr(0, 16) + "]",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(srv.Port());
    auto rep = c.RoundTrip(tc.request);
    EXPECT_EQ(rep.result_int(), 200);
    EXPECT_EQ(rep.body(), tc.body);
    if (tc.tooLarge) {
      EXPECT_EQ(rep["Connection"], "close");
      EXPECT_TRUE(c.Closed());
    } else {
      EXPECT_EQ(c.RoundTrip(Get("/next")).body(), "GET /next 0 []");
    }
  }
  // A body far beyond the limit still gets its reply, and the server goes on serving.
  Client big(srv.Port());
  std::string huge(4 << 20, 'x');
  big.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(huge.size()) +
           "\r\n\r\n");
  boost::system::error_code ec;
  boost::asio::write(big.socket(), boost::asio::buffer(huge), ec);  // may be cut off
  EXPECT_EQ(big.Read().body(), "POST /big 16 too-large [xxxxxxxxxxxxxxxx]");
  Client after(srv.Port());
  EXPECT_EQ(after.RoundTrip(Get("/still")).result_int(), 200);
}

TEST(HttpServer, AnswersExpectContinue) {
  TestServer srv(echo());
  Client c(srv.Port());
  c.Send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  char buf[64] = {};
  std::size_t n = c.socket().read_some(boost::asio::buffer(buf, 25));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.Read().body(), "POST /e 3 [abc]");
}

TEST(HttpServer, MalformedRequestsGet400AndClose) {
  TestServer srv(echo());
  const char* bad[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: t\r\nContent-Length: zz\r\n\r\n",
      "GET /bad%zzescape HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
  };
  for (const char* raw : bad) {
    SCOPED_TRACE(raw);
    Client c(srv.Port());
    auto rep = c.RoundTrip(raw);
    EXPECT_EQ(rep.result_int(), 400);
    EXPECT_EQ(rep.body(), "400 Bad Request");
    EXPECT_TRUE(c.Closed());
  }
  Client c(srv.Port());
  EXPECT_EQ(c.RoundTrip(Get("/ok")).result_int(), 200);
}

TEST(HttpServer, ManyConcurrentConnections) {
  TestServer srv(echo());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(srv.Port()));
    clients.back()->Send(Get("/c" + std::to_string(i)));
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(clients[i]->Read().body(), "GET /c" + std::to_string(i) + " 0 []");
  }
}

TEST(HttpServer, ListenErrors) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"8848", "listen tcp: address 8848: missing port in address"},
      {"127.0.0.1:notaport", "listen tcp: address notaport: invalid port"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
  };
  for (const auto& tc : cases) {
    http::Server s(options(tc.addr), echo());
    auto st = s.ListenAndServe();
    ASSERT_FALSE(st) << tc.addr;
    EXPECT_EQ(st.error().text(), tc.want);
  }
  TestServer first(echo());
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  http::Server second(options(addr), echo());
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");

  // Every interface, IPv6 loopback where the machine has it.
  http::Server all(options(":0"), echo());
  ASSERT_TRUE(all.Listen());
  EXPECT_NE(all.Port(), 0);
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  TestServer srv([&](const http::Request& r, http::Response& w) {
    if (r.path == "/slow") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.body = "done " + r.path;
  });
  Client idle(srv.Port());
  EXPECT_EQ(idle.RoundTrip(Get("/fast")).body(), "done /fast");
  Client busy(srv.Port());
  busy.Send(Get("/slow"));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(std::chrono::seconds(10)); });
  // The idle keep-alive connection is closed while the slow request still runs.
  EXPECT_TRUE(idle.Closed());
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto rep = busy.Read();
  EXPECT_EQ(rep.body(), "done /slow");
  EXPECT_EQ(rep["Connection"], "close");
  EXPECT_TRUE(stopped.get());
  // No longer accepting.
  EXPECT_THROW(Client{srv.Port()}, boost::system::system_error);
}

// Handlers run on their own pool: one that waits holds up neither the I/O of other
// connections nor the requests marked to run inline, and the pool's size bounds how many
// handlers wait at once.
TEST(HttpServer, WaitingHandlersLeaveTheIOThreadsFree) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  http::ServerOptions opts;
  opts.threads = 1;
  opts.handlerThreads = 1;
  opts.runsInline = [](const http::Request& r) { return r.path == "/quick"; };
  TestServer srv(
      [&](const http::Request& r, http::Response& w) {
        if (r.path != "/quick") {
          ++entered;
          released.wait();
        }
        w.body = "done " + r.path;
      },
      opts);
  Client slow(srv.Port());
  slow.Send(Get("/slow"));
  while (entered == 0)
    std::this_thread::yield();
  Client queued(srv.Port());
  queued.Send(Get("/queued"));
  Client quick(srv.Port());
  EXPECT_EQ(quick.RoundTrip(Get("/quick")).body(), "done /quick");
  EXPECT_EQ(quick.RoundTrip(Get("/quick")).body(), "done /quick");
  // The one pool thread is still held by /slow, so /queued has not started.
  EXPECT_EQ(entered, 1);
  release.set_value();
  EXPECT_EQ(slow.Read().body(), "done /slow");
  EXPECT_EQ(queued.Read().body(), "done /queued");
  EXPECT_EQ(entered, 2);
}

TEST(HttpServer, ShutdownGivesUpAfterDeadline) {
  std::atomic<bool> entered{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer srv([&](const http::Request&, http::Response& w) {
    entered = true;
    released.wait();
    w.body = "late";
  });
  Client busy(srv.Port());
  busy.Send(Get("/slow"));
  while (!entered)
    std::this_thread::yield();
  auto st = srv.server().Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  release.set_value();
  srv.Stop();
}

// The watchdog's check of the I/O threads fails while any one of them is held (here by a
// request that runs on it), since that thread's connections wait meanwhile.
TEST(HttpServer, NotResponsiveWhileAnyIOThreadIsHeld) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.threads = 2;
  opts.runsInline = [](const http::Request& r) { return r.path == "/held"; };
  TestServer srv(
      [&](const http::Request& r, http::Response& w) {
        if (r.path == "/held") {
          entered = true;
          released.wait();
        }
        w.body = "done " + r.path;
      },
      opts);
  EXPECT_TRUE(srv.server().Responsive(std::chrono::seconds(10)));
  Client held(srv.Port());
  held.Send(Get("/held"));
  while (!entered)
    std::this_thread::yield();
  EXPECT_FALSE(srv.server().Responsive(std::chrono::milliseconds(100)));
  release.set_value();
  EXPECT_EQ(held.Read().body(), "done /held");
  EXPECT_TRUE(srv.server().Responsive(std::chrono::seconds(10)));
}

// A request that has just arrived when shutdown begins is answered like any running one:
// idle connections close, but one whose request the server has read is not closed under
// it. In each round the clients send at the moment the shutdown starts; every request
// the handler saw must have reached its client.
TEST(HttpServer, ShutdownAnswersRequestsThatHaveArrived) {
  // kRounds rounds, more while no request has arrived during a shutdown (up to kMaxRounds).
  constexpr int kRounds = 40, kMaxRounds = 400, kClients = 4;
  int calls = 0, replies = 0, round = 0;
  for (; round < kRounds || (calls == 0 && round < kMaxRounds); ++round) {
    std::atomic<int> called{0}, answered{0};
    http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.threads = 4;
    TestServer srv(
        [&](const http::Request& r, http::Response& w) {
          ++called;
          w.body = "done " + r.path;
        },
        opts);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(srv.Port()));
      EXPECT_EQ(clients.back()->RoundTrip(Get("/warm")).body(), "done /warm");
    }
    called = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (auto& c : clients) {
      senders.emplace_back([&, client = c.get()] {
        while (!go)
          std::this_thread::yield();
        try {
          if (client->RoundTrip(Get("/late")).body() == "done /late") ++answered;
        } catch (const boost::system::system_error&) {
          // Closed while idle: the request was never read.
        }
      });
    }
    go = true;
    EXPECT_TRUE(srv.Stop());
    for (auto& t : senders)
      t.join();
    calls += called;
    replies += answered;
  }
  EXPECT_GT(calls, 0);
  EXPECT_EQ(calls, replies) << "of " << round * kClients << " requests";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/httptestXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#if CALVORENT_TLS  // the Windows build has no TLS
TEST(HttpServer, TLS) {
  TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  {
    http::Server s(options("127.0.0.1:0", cert, key), echo());
    auto st = s.ListenAndServe();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + cert + ": no such file or directory");
  }
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
      "/CN=localhost -days 1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    std::ofstream(dir.file("junk.pem")) << "not a key\n";
    http::Server s(options("127.0.0.1:0", cert, dir.file("junk.pem")), echo());
    auto st = s.ListenAndServe();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("tls: failed to load private key"))
        << st.error().text();
  }
  TestServer srv(echo(), options("", cert, key));
  namespace ssl = boost::asio::ssl;
  boost::asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<boost::asio::ip::tcp::socket> s(ioc, ctx);
  s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), srv.Port()});
  s.handshake(ssl::stream_base::client);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    boost::asio::write(s, boost::asio::buffer(Get("/secure")));
    Reply rep;
    boost::beast::http::read(s, buf, rep);
    EXPECT_EQ(rep.body(), "GET /secure 0 []");
  }

  // At the cap an idle TLS connection makes room for a newcomer, also when it has sent
  // part of a record: its read ends and it closes.
  auto cappedOpts = options("127.0.0.1:0", cert, key);
  cappedOpts.maxConns = 1;
  TestServer capped(echo(), cappedOpts);
  // Connects, shakes hands and makes one request; the reply's body.
  auto connectAndGet = [&](ssl::stream<boost::asio::ip::tcp::socket>& s, const std::string& path) {
    s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), capped.Port()});
    s.handshake(ssl::stream_base::client);
    boost::asio::write(s, boost::asio::buffer(Get(path)));
    boost::beast::flat_buffer buf;
    Reply rep;
    boost::beast::http::read(s, buf, rep);
    return rep.body();
  };
  for (bool midRecord : {false, true}) {
    SCOPED_TRACE(midRecord ? "mid-record" : "between records");
    ssl::stream<boost::asio::ip::tcp::socket> idle(ioc, ctx), late(ioc, ctx);
    EXPECT_EQ(connectAndGet(idle, "/idle"), "GET /idle 0 []");
    // The first bytes of an application-data record header, and no more.
    if (midRecord) boost::asio::write(idle.next_layer(), boost::asio::buffer("\x17\x03\x03", 3));
    EXPECT_EQ(connectAndGet(late, "/late"), "GET /late 0 []");
    char c;
    boost::system::error_code ec;
    idle.next_layer().read_some(boost::asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset)
        << ec.message();
  }
}

#endif
}  // namespace
