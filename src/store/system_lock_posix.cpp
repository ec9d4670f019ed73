// The machine-wide lock on Linux: a Unix socket bound to the lock's name in the abstract
// namespace. Binding is exclusive across all processes and users of the machine, never
// waits, and the kernel frees the name when the last descriptor closes, also when the
// holder dies, so the lock can never be left behind.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/quote.hpp"
#include "store/system_lock.hpp"

namespace store {

base::Result<SystemLock> SystemLock::AcquireSystemLock(const std::string& port,
                                                       base::Logger logger) {
  std::string name(kSystemLockPrefix);
  name += port;
  if (name.find('\0') != std::string::npos) {
    return base::Fail(
        base::Error::Prefix("encode system lock mutex name", base::Error::New("invalid argument")));
  }
  auto createFailed = [&](std::string_view op, int err) {
    return base::Fail(base::Error::Prefix("create system lock mutex " + base::Quote(name),
                                          base::ErrnoError(op, "", err)));
  };

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract names start with a NUL byte and are not NUL-terminated.
  if (name.size() + 1 > sizeof(addr.sun_path)) return createFailed("bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return createFailed("socket", errno);
  // Kept explicit: the descriptor must never leak into a child, which would hold the
  // lock past this process's end.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      return base::Fail(base::Error::Wrap("port " + port +
                                              " is already in use by another instance on this "
                                              "machine (system lock " +
                                              base::Quote(name) + "): " + ErrSystemLockHeld.text(),
                                          ErrSystemLockHeld));
    }
    return createFailed("bind", err);
  }
  logger.Info("acquired system lock", {{"mutex", name}, {"port", port}});
  return SystemLock(static_cast<long long>(fd) + 1, std::move(logger));
}

void SystemLock::Release() {
  if (handle_ == 0) return;
  ::close(static_cast<int>(handle_ - 1));
  handle_ = 0;
}

}  // namespace store
