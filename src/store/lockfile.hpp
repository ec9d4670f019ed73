// The PID lock file that keeps a second server away from one licenses directory.
// A file left by a process that has died is found stale and taken over.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace store {

class Lockfile {
 public:
  // Creates the lock file at `path` holding this process's PID, or takes over a stale one.
  static base::Result<Lockfile> AcquireLock(const std::string& path, base::Logger logger);
  // Removes the file if, and only if, it still holds this process's PID.
  void Release();

  const std::string& path() const { return path_; }

 private:
  Lockfile(std::string path, base::Logger logger)
      : path_(std::move(path)), logger_(std::move(logger)) {}
  std::string path_;
  base::Logger logger_;
};

// Reads a lock file's PID (white space around it ignored, optional sign).
base::Result<long long> readPID(const std::string& path);

}  // namespace store
