// The startup of the serve command up to the loaded licenses and the instance locks,
// and what it hands to the shutdown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "license/license.hpp"
#include "license/verification.hpp"
#include "store/lockfile.hpp"
#include "store/system_lock.hpp"

namespace cli {

inline constexpr std::string_view kLockFileName = ".calvorent-lock";
inline constexpr std::string_view kLeasesFileName = ".leases";

struct serverStartup {
  std::optional<store::SystemLock> sysLock;  // none when it could not be created
  std::vector<store::Lockfile> locks;        // in the order taken; empty without a directory
  std::string port;
  std::vector<license::LicensePtr> licenses;
  std::string realLicensesDir;  // links resolved; empty when the directory is missing
  std::string leasesPath;       // empty when the directory is missing

  // Releases every lock file in order, then the system lock. Safe to call twice.
  void Stop();
};

// Takes the system lock, reads the licenses directory and takes its PID lock. On failure
// the cause is logged and whatever was taken is given back.
base::Result<serverStartup> startServer(const std::string& licensesDir, const std::string& addr,
                                        const base::Logger& logger,
                                        license::Verification* verification = nullptr);

}  // namespace cli
