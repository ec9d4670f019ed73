// The PID lock file that keeps a second server away from one licenses directory.
// A file left by a process that has died is found stale and taken over.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/log.hpp"

namespace store {

// One holder of the lock at a time: a Lockfile can be moved, not copied, and the one it
// was moved from holds nothing. Not thread-safe; the serve command takes and releases it
// on one thread. A lock still held when its Lockfile goes is released then, like any
// other; a process that ends without running destructors leaves the file behind, and the
// next start finds it stale.
class Lockfile {
 public:
  // Creates the lock file at `path` holding this process's PID, or takes over a stale one.
  // `fs` (null: the platform's) must outlive the lock.
  static base::Result<Lockfile> AcquireLock(const std::string& path, base::Logger logger,
                                            base::FileSystem* fs = nullptr);
  // Removes the file if, and only if, it still holds this process's PID. Only the first
  // call does anything.
  void Release();

  Lockfile(Lockfile&& other) noexcept
      : path_(std::move(other.path_)),
        logger_(std::move(other.logger_)),
        fs_(other.fs_),
        held_(std::exchange(other.held_, false)) {}
  Lockfile& operator=(Lockfile&& other) noexcept {
    if (this != &other) {
      Release();
      path_ = std::move(other.path_);
      logger_ = std::move(other.logger_);
      fs_ = other.fs_;
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  Lockfile(const Lockfile&) = delete;
  Lockfile& operator=(const Lockfile&) = delete;
  ~Lockfile() { Release(); }

  const std::string& path() const { return path_; }

 private:
  Lockfile(std::string path, base::Logger logger, base::FileSystem* fs)
      : path_(std::move(path)), logger_(std::move(logger)), fs_(fs) {}
  std::string path_;
  base::Logger logger_;
  base::FileSystem* fs_;
  bool held_ = true;
};

// Reads a lock file's PID (white space around it ignored, optional sign).
base::Result<long long> readPID(const std::string& path,
                                base::FileSystem& fs = *base::FileSystem::Default());

}  // namespace store
