// The machine-wide lock per port that keeps a second server instance off the same
// port number. The operating system frees it when its holder ends. One header, one
// source file per platform.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace store {

// Recognised by identity through the wrap chain, never by text.
extern const base::Error ErrSystemLockHeld;  // "system lock held by another instance"

inline constexpr std::string_view kSystemLockPrefix = "Global\\calvorent-license-server-";

class SystemLock {
 public:
  SystemLock() = default;
  SystemLock(SystemLock&& other) noexcept;
  SystemLock& operator=(SystemLock&& other) noexcept;
  SystemLock(const SystemLock&) = delete;
  SystemLock& operator=(const SystemLock&) = delete;
  ~SystemLock();

  static base::Result<SystemLock> AcquireSystemLock(const std::string& port, base::Logger logger);
  void Release();

 private:
  SystemLock(long long handle, base::Logger logger) : handle_(handle), logger_(std::move(logger)) {}
  // Platform handle; 0 means none. On POSIX it is the socket descriptor plus one.
  long long handle_ = 0;
  base::Logger logger_ = base::Logger::Discard();
};

}  // namespace store
