// Rewrites the given lease-file bytes through "<path>.tmp" and a rename over <path>, as
// fast as it can for the given number of seconds, and prints the rewrites per second.
// With "flush" each rewrite takes the server's durable path: the temporary file is
// removed and created afresh, flushed to the disk before the rename, and the directory is
// flushed after it. Without it the bytes are only handed to the operating system.
// Usage: rewrite_floor <lease file> <seconds> [flush]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "flush") == 0)) {
    std::fprintf(stderr, "usage: rewrite_floor <lease file> <seconds> [flush]\n");
    return 2;
  }
  const bool flush = argc == 4;
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  const std::string dir = dirName(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rewrite_floor: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto duration = std::chrono::duration<double>(std::atof(argv[2]));
  const auto start = std::chrono::steady_clock::now();
  long ops = 0;
  std::chrono::duration<double> elapsed{};
  do {
    int fd = -1;
    if (flush) {
      ::unlink(tmp.c_str());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } else {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) return 1;
    if (!writeAll(fd, data)) return 1;
    if (flush && ::fsync(fd) != 0) return 1;
    if (::close(fd) != 0) return 1;
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return 1;
    if (flush) {
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0 || ::fsync(dfd) != 0) return 1;
      ::close(dfd);
    }
    ++ops;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed < duration);
  std::printf(
      "{\"bytes\": %zu, \"rewrites\": %ld, \"seconds\": %.3f, \"per_second\": %.1f, "
      "\"flush\": %s}\n",
      data.size(), ops, elapsed.count(), static_cast<double>(ops) / elapsed.count(),
      flush ? "true" : "false");
  return 0;
}
