// Rewrites the given lease-file bytes through "<path>.tmp" and a rename over <path>, as
// fast as it can for the given number of seconds, and prints the rewrites per second.
// With "flush" each rewrite takes the server's durable path: the temporary file is
// removed and created afresh, flushed to the disk before the rename, and the directory is
// flushed after it. Without it the bytes are only handed to the operating system.
// With "paced <rate>" (flushed) it is the floor of a paced run instead: changes arrive on
// a fixed schedule of <rate> a second, and one writer rewrites the file back to back while
// changes wait, each rewrite carrying every change that arrived before it began, as the
// server's writer does; it prints the latency of each change from its scheduled arrival
// to the end of the rewrite that carried it.
// Usage: rewrite_floor <lease file> <seconds> [flush [paced <rate>]]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One rewrite of `data` through the temporary file; with `flush`, the server's durable way.
bool rewrite(const std::string& path, const std::string& tmp, const std::string& dir,
             const std::string& data, bool flush) {
  int fd = -1;
  if (flush) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } else {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) return false;
  bool ok = writeAll(fd, data) && (!flush || ::fsync(fd) == 0);
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) return false;
  if (flush) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    ok = ::fsync(dfd) == 0;
    ::close(dfd);
  }
  return ok;
}

using Clock = std::chrono::steady_clock;

// Changes arriving at `rate` a second for `seconds`, written by one writer as above.
int paced(const std::string& path, const std::string& tmp, const std::string& dir,
          const std::string& data, double rate, double seconds) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> waiting;  // scheduled arrivals not yet in a rewrite
  std::vector<double> latencies;
  bool arrivalsDone = false;
  bool failed = false;
  long writes = 0;
  std::thread writer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return arrivalsDone || !waiting.empty(); });
      if (waiting.empty()) return;
      std::vector<Clock::time_point> carried;
      carried.swap(waiting);
      lock.unlock();
      bool ok = rewrite(path, tmp, dir, data, true);
      auto done = Clock::now();
      lock.lock();
      failed = failed || !ok;
      ++writes;
      for (auto due : carried)
        latencies.push_back(std::chrono::duration<double, std::milli>(done - due).count());
    }
  });
  const auto start = Clock::now();
  const auto gap = std::chrono::duration<double>(1.0 / rate);
  const auto count = static_cast<long>(rate * seconds);
  for (long i = 0; i < count; ++i) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(i));
    std::this_thread::sleep_until(due);
    std::lock_guard lock(mu);
    waiting.push_back(due);
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    arrivalsDone = true;
    cv.notify_one();
  }
  writer.join();
  if (failed) return 1;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    auto k = static_cast<size_t>(std::lround(p * static_cast<double>(latencies.size() - 1)));
    return latencies[k];
  };
  std::printf(
      "{\"bytes\": %zu, \"changes\": %zu, \"rewrites\": %ld, \"rate\": %.1f, "
      "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}\n",
      data.size(), latencies.size(), writes, rate, pct(0.50), pct(0.99),
      latencies.empty() ? 0.0 : latencies.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool pacedRun = argc == 6 && std::strcmp(argv[3], "flush") == 0 &&
                        std::strcmp(argv[4], "paced") == 0 && std::atof(argv[5]) > 0;
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "flush") == 0) && !pacedRun) {
    std::fprintf(stderr, "usage: rewrite_floor <lease file> <seconds> [flush [paced <rate>]]\n");
    return 2;
  }
  const bool flush = argc >= 4;
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  const std::string dir = dirName(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rewrite_floor: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pacedRun) return paced(path, tmp, dir, data, std::atof(argv[5]), std::atof(argv[2]));
  const auto duration = std::chrono::duration<double>(std::atof(argv[2]));
  const auto start = Clock::now();
  long ops = 0;
  std::chrono::duration<double> elapsed{};
  do {
    if (!rewrite(path, tmp, dir, data, flush)) return 1;
    ++ops;
    elapsed = Clock::now() - start;
  } while (elapsed < duration);
  std::printf(
      "{\"bytes\": %zu, \"rewrites\": %ld, \"seconds\": %.3f, \"per_second\": %.1f, "
      "\"flush\": %s}\n",
      data.size(), ops, elapsed.count(), static_cast<double>(ops) / elapsed.count(),
      flush ? "true" : "false");
  return 0;
}
