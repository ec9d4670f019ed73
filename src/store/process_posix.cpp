// Process facilities on POSIX systems: the liveness test is kill(pid, 0), where EPERM
// still means that the process exists.
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "store/process.hpp"

namespace store {

namespace {

// A process that has exited but was not yet waited for (a zombie) still answers
// kill(pid, 0); its state letter in /proc tells that it is gone.
bool isZombie(long long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name in parentheses may hold spaces and parentheses; the state follows the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] == 'Z';
}

}  // namespace

bool processAlive(long long pid, std::optional<int64_t>) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !isZombie(pid);
}

}  // namespace store
