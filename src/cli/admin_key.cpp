/*
 * Finds the admin key, taken from the flag or else from the file that the environment variable
 * names, and logs the server's start-up warnings about such a file. readableByOthers comes from
 * the platform's own source file.
 */
#include "cli/admin_key.hpp"

#include <cstdlib>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace cli {

base::Result<AdminKey> resolveAdminKey(std::string flagKey) {
  AdminKey result;
  result.key = std::move(flagKey);
  // A non-empty flag wins and the file is never read, so `file` stays empty and
  // warnAboutAdminKeyFile says nothing.
  if (!result.key.empty()) return result;
  const char* keyFile = std::getenv(kAdminKeyFileEnv);
  if (keyFile == nullptr || *keyFile == '\0') return result;
  auto content = base::FileSystem::Default()->ReadFile(keyFile);
  if (!content) {
    return base::Fail(base::Error::Wrap(
        std::string("Error reading admin key file ") + keyFile + ": " + content.error().text(),
        content.error()));
  }
  // Trimming drops the line end that editors add: "secret\n" gives the key "secret".
  result.key = std::string(base::TrimSpace(*content));
  result.file = keyFile;
  return result;
}

void warnAboutAdminKeyFile(const AdminKey& key, const base::Logger& logger) {
  if (key.file.empty()) return;
  if (key.key.empty()) {
    logger.Warn("admin key file is empty — admin endpoints need no key", {{"file", key.file}});
  }
  if (readableByOthers(key.file)) {
    logger.Warn("admin key file can be read by other users — allow only its owner to read it",
                {{"file", key.file}});
  }
}

}  // namespace cli
