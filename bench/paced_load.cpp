// Paced load: sends POST requests at a fixed rate, each on a new loopback connection as a
// client process waking up for its heartbeat would, and reports the latency of each from
// its scheduled start (a late start counts against the server, no coordinated omission).
// Usage: paced_load <port> <path> <bodies file, one JSON body a line> <rate/s> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection; true when the reply is a complete 200.
bool roundTrip(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = false;
  // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a SIGPIPE that would
  // end the benchmark.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string reply;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
      auto end = reply.find("\r\n\r\n");
      // Nothing can be judged until the blank line after the headers has arrived, so reading
      // continues.
      if (end == std::string::npos) continue;
      auto cl = reply.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; without that header the body is taken as empty, so
      // the reply counts as complete once the headers are in.
      size_t len = cl == std::string::npos ? 0 : std::strtoul(reply.c_str() + cl + 16, nullptr, 10);
      // Complete when headers, separator and body are all in: headers ending at offset 100 with
      // Content-Length 20 need 124 bytes. A close before that leaves ok false.
      if (reply.size() >= end + 4 + len) {
        ok = reply.compare(0, 12, "HTTP/1.1 200") == 0;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: paced_load <port> <path> <bodies file> <rate> <seconds>\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string path = argv[2];
  std::vector<std::string> requests;
  {
    std::ifstream in(argv[3]);
    std::string body;
    while (std::getline(in, body)) {
      if (body.empty()) continue;
      // Each full request is built once up front, so the timed loop only sends; blank lines are
      // skipped.
      requests.push_back("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         "Content-Type: application/json\r\nConnection: close\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  if (requests.empty()) return 2;
  const double rate = std::atof(argv[4]);
  const double seconds = std::atof(argv[5]);
  // E.g. 200 a second for 30 seconds gives 6000 requests.
  const auto total = static_cast<size_t>(rate * seconds);
  const int workers = 32;
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  // The first request is due 50 ms ahead, giving the workers time to start.
  const auto start = Clock::now() + std::chrono::milliseconds(50);

  std::vector<std::vector<double>> lat(workers);
  std::atomic<long> errors{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      // Worker w sends requests w, w + 32, w + 64, ...; request i is due at start + i × gap
      // whatever the worker was doing before.
      for (size_t i = static_cast<size_t>(w); i < total; i += workers) {
        auto due =
            start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(i));
        std::this_thread::sleep_until(due);
        bool ok = roundTrip(port, requests[i % requests.size()]);
        auto done = Clock::now();
        if (!ok) errors.fetch_add(1);
        // Latency runs from the due time, not the send, so waiting behind a slow earlier request
        // counts. Each worker fills only its own vector, so no lock is needed.
        lat[w].push_back(std::chrono::duration<double, std::milli>(done - due).count());
      }
    });
  }
  for (auto& t : pool)
    t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat)
    all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    // Nearest rank on the sorted list: with 1000 samples p99 gives 0.99 × 999 + 0.5 = 989.51,
    // index 989.
    size_t k = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
    return all[k];
  };
  // The rate printed is the achieved one, samples over elapsed time, not the rate asked for.
  std::printf(
      "{\"requests\": %zu, \"errors\": %ld, \"seconds\": %.3f, \"rate\": %.1f, "
      "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}\n",
      all.size(), errors.load(), elapsed, static_cast<double>(all.size()) / elapsed, pct(0.50),
      pct(0.99), all.empty() ? 0.0 : all.back());
  return 0;
}
