// Service-manager notices on Linux: one datagram on a Unix socket, as the systemd
// notification protocol defines it, written directly so that no library is needed.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli/service_notify.hpp"

namespace cli {

namespace {

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::optional<unsigned long long> parseNumber(std::string_view text) {
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

base::Logger serveLogger() {
  return base::Logger();
}

bool notifyServiceManager(std::string_view state) {
  const char* socketName = envValue("NOTIFY_SOCKET");
  if (socketName == nullptr) return false;
  std::string_view name(socketName);
  // Only absolute paths and abstract names are addresses; anything else is ignored.
  if (name[0] != '/' && name[0] != '@') return false;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() > sizeof(addr.sun_path) - (name[0] == '/' ? 1 : 0)) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // Abstract names start with a NUL byte and are not NUL-terminated.
  if (name[0] == '@') addr.sun_path[0] = '\0';

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> serviceWatchdogInterval() {
  if (envValue("NOTIFY_SOCKET") == nullptr) return std::nullopt;
  const char* usec = envValue("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  auto n = parseNumber(usec);
  if (!n || *n == 0 || *n > 0x7fffffffffffull) return std::nullopt;
  // The variables are inherited by children; a watchdog meant for another process is
  // none of this one's business.
  if (const char* pid = envValue("WATCHDOG_PID")) {
    auto p = parseNumber(pid);
    if (!p || *p != static_cast<unsigned long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<long long>(*n));
}

}  // namespace cli
