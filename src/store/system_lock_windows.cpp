// The system lock on Windows: a named mutex in the Global namespace, created without
// taking ownership. Holding the lock means holding an open handle to it; Windows
// closes the handle when the process ends, so the lock is never left behind.
#include <windows.h>

#include "base/quote.hpp"
#include "base/win_error.hpp"
#include "store/system_lock.hpp"

namespace store {

base::Result<SystemLock> SystemLock::AcquireSystemLock(const std::string& port,
                                                       base::Logger logger) {
  std::string name = std::string(kSystemLockPrefix) + port;
  auto wide = base::Widen(name);
  if (!wide) return base::Fail(base::Error::Prefix("encode system lock mutex name", wide.error()));

  HANDLE h = CreateMutexW(nullptr, FALSE, wide->c_str());
  DWORD code = GetLastError();
  if (h == nullptr) {
    return base::Fail(base::Error::Prefix("create system lock mutex " + base::Quote(name),
                                          base::Error::New(base::WinErrorText(code))));
  }
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return base::Fail(base::Error::Wrap("port " + port +
                                            " is already in use by another instance on this "
                                            "machine (system lock " +
                                            base::Quote(name) + "): " + ErrSystemLockHeld.text(),
                                        ErrSystemLockHeld));
  }
  logger.Info("acquired system lock", {{"mutex", name}, {"port", port}});
  return SystemLock(reinterpret_cast<long long>(h), std::move(logger));
}

void SystemLock::Release() {
  if (handle_ != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = 0;
  }
}

}  // namespace store
