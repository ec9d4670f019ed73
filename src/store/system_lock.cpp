// The parts of the system lock that are the same on every platform; acquiring and
// releasing it live in one source file per platform.
#include "store/system_lock.hpp"

namespace store {

const base::Error ErrSystemLockHeld = base::Error::New("system lock held by another instance");

SystemLock::SystemLock(SystemLock&& other) noexcept
    : handle_(other.handle_), logger_(std::move(other.logger_)) {
  other.handle_ = 0;
}

SystemLock& SystemLock::operator=(SystemLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    logger_ = std::move(other.logger_);
    other.handle_ = 0;
  }
  return *this;
}

SystemLock::~SystemLock() {
  Release();
}

}  // namespace store
