// The watchdog's keep-alive notices reach the service manager's socket only for rounds
// in which the server answered, and the checks it relies on see a stopped server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/service_watchdog.hpp"
#include "http_test_util.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

using namespace std::chrono_literals;

TEST(HttpServer, ResponsiveWhileServingAndNotOnceStopped) {
  testhttp::TestServer srv([](const http::Request&, http::Response& resp) { resp.status = 200; });
  EXPECT_TRUE(srv.server().Responsive(10s));
  ASSERT_TRUE(srv.Stop());
  EXPECT_FALSE(srv.server().Responsive(50ms));
}

#ifndef _WIN32

namespace {

// A datagram socket under an abstract name, named to the code by NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string name = "calvorent-watchdog-test-" + std::to_string(::getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) std::abort();
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // Everything sent so far (senders have finished).
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

struct Rounds {
  std::vector<std::string> notices;
  std::vector<std::string> logged;
  int checks = 0;
};

// Runs a watchdog whose check answers `alive` until `wanted` checks were made.
Rounds runWatchdog(bool alive, int wanted) {
  NotifySocket sock;
  std::mutex mu;
  Rounds r;
  base::Logger logger([&](std::string_view line) {
    std::lock_guard lock(mu);
    r.logged.emplace_back(line);
  });
  std::atomic<int> checks{0};
  cli::ServiceWatchdog dog(
      20ms,
      [&](std::chrono::nanoseconds within) {
        EXPECT_EQ(within, 5ms);
        ++checks;
        return alive;
      },
      logger);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(checks.load(), 0) << "checks before the server listens";
  dog.Begin();
  while (checks.load() < wanted)
    std::this_thread::sleep_for(1ms);
  dog.Stop();
  r.checks = checks.load();
  r.notices = sock.Drain();
  return r;
}

}  // namespace

TEST(ServiceWatchdog, NoticeForEachRoundTheServerAnswered) {
  Rounds r = runWatchdog(true, 3);
  EXPECT_EQ(r.notices, std::vector<std::string>(static_cast<size_t>(r.checks), "WATCHDOG=1"));
  EXPECT_TRUE(r.logged.empty());
}

TEST(ServiceWatchdog, NoNoticeWhileTheServerDoesNotAnswer) {
  Rounds r = runWatchdog(false, 3);
  EXPECT_TRUE(r.notices.empty());
  ASSERT_EQ(r.logged.size(), static_cast<size_t>(r.checks));
  EXPECT_NE(
      r.logged[0].find(R"("level":"WARN","msg":"server not answering — watchdog notice withheld")"),
      std::string::npos)
      << r.logged[0];
}

#endif
