// The license record read from one .lic file, its validity at a given instant and
// the date arithmetic of its expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/time.hpp"

namespace license {

// The license format version this server supports, and the lowest it accepts.
inline constexpr int64_t Version = 1;
inline constexpr int64_t MinVersion = 1;

inline constexpr std::string_view TypeFloating = "floating";
inline constexpr std::string_view TypeNodeLocked = "node_locked";

struct License {
  std::string ID;
  std::string Product;
  std::string Type;
  int64_t Version = 0;
  int64_t Seats = 0;
  std::vector<std::string> Machines;
  std::string Expires;

  // No error when the license is valid at `now`, else why not.
  base::Status Validate(base::SysNanos now = base::Now().wall) const;
  // The instant the license stops being valid: local midnight after its last day.
  base::Result<base::SysSeconds> ExpiryTime() const;
  // Whole days from today's local midnight to that of the expiry day; never negative.
  int64_t DaysUntilExpiry(base::SysNanos now = base::Now().wall) const;
  int64_t EffectiveVersion() const { return Version == 0 ? 1 : Version; }
  bool IsMachineAllowed(std::string_view machineID) const;
};

using LicensePtr = std::shared_ptr<const License>;

// Decodes license JSON text (one object, white space around it allowed).
base::Result<License> ParseLicense(std::string_view text);
// Reads and decodes the file at `path`; anything but a regular file (a pipe, a device)
// fails at once.
base::Result<LicensePtr> LoadLicense(const std::string& path,
                                     base::FileSystem& fs = *base::FileSystem::Default());

// Days from today to the expiry day of an `expires` text, as DaysUntilExpiry does.
int64_t DaysUntil(std::string_view expires, base::SysNanos now = base::Now().wall);

}  // namespace license
