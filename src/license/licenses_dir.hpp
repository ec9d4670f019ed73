// Reading the licenses directory: every *.lic file once, in file-name order, with
// unusable files skipped and logged.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "license/license.hpp"
#include "license/verification.hpp"

namespace license {

struct loadResult {
  std::vector<LicensePtr> licenses;
};

// Fails only when the directory itself cannot be listed (with the listing error). Only
// regular files (or links to them) are read; anything else is skipped like an unreadable
// file, so a pipe named like a license never holds the loading up. With `verification`,
// only files signed by a vendor key (and bound to this server, when bound) load; the
// outcome is published to it.
base::Result<loadResult> loadLicenses(const std::string& dir, const base::Logger& logger,
                                      Verification* verification = nullptr,
                                      base::FileSystem& fs = *base::FileSystem::Default());

}  // namespace license
