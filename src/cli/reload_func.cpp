// Reading the licenses directory again for a reload; problems are logged, never returned,
// so an unreadable directory drops every product pool until it can be read again.
#include "cli/reload_func.hpp"

#include "license/licenses_dir.hpp"

namespace cli {

api::ReloadFunc makeReloadFunc(std::string dir, base::Logger logger,
                               license::VerificationPtr verification) {
  return [dir = std::move(dir), logger = std::move(logger),
          verification =
              std::move(verification)]() -> base::Result<std::vector<license::LicensePtr>> {
    if (dir.empty()) {
      logger.Warn("licenses directory not configured — no licenses loaded");
      return std::vector<license::LicensePtr>{};
    }
    auto loaded = license::loadLicenses(dir, logger, verification.get());
    if (!loaded) {
      logger.Warn("failed to read licenses directory", {{"dir", dir}, {"error", loaded.error()}});
      return std::vector<license::LicensePtr>{};
    }
    return std::move(loaded->licenses);
  };
}

}  // namespace cli
