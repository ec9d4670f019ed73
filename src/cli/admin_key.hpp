// The admin key of the server and of the admin client commands: the --admin-key flag,
// or else the file that CALVORENT_ADMIN_KEY_FILE names, so that the key need not
// appear in the process list. One header, one source file per platform for the file's
// access rights.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/log.hpp"

namespace cli {

inline constexpr const char* kAdminKeyFileEnv = "CALVORENT_ADMIN_KEY_FILE";

struct AdminKey {
  std::string key;
  std::string file;  // the key file that was read; empty when none was
};

// The flag's value when it is not empty; otherwise the trimmed content of the file that
// CALVORENT_ADMIN_KEY_FILE names, when it names one (a file of white space gives an
// empty key). A file that cannot be read fails with "Error reading admin key file %s: %v",
// the text the command prints before it ends with status 1.
base::Result<AdminKey> resolveAdminKey(std::string flagKey);

// The server's start-up warnings about a key read from a file: an empty key leaves the
// admin endpoints open; a file that other users can read gives the key away.
void warnAboutAdminKeyFile(const AdminKey& key, const base::Logger& logger);

// Whether users other than the file's owner may read `path` (group or world read
// permission). Always false where the platform has no such permission bits.
bool readableByOthers(const std::string& path);

}  // namespace cli
