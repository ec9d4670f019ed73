// Rewrites the given lease-file bytes through "<path>.tmp" and a rename over <path>, as
// fast as it can for the given number of seconds, and prints the rewrites per second.
// Usage: rewrite_floor <lease file> <seconds>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rewrite_floor <lease file> <seconds>\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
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
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) return 1;
      off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return 1;
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return 1;
    ++ops;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed < duration);
  std::printf("{\"bytes\": %zu, \"rewrites\": %ld, \"seconds\": %.3f, \"per_second\": %.1f}\n",
              data.size(), ops, elapsed.count(), static_cast<double>(ops) / elapsed.count());
  return 0;
}
