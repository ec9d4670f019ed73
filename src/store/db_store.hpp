// The lease store that several servers share: leases in a PostgreSQL database, reached
// through libpq. Linux only; the Windows build answers that it has none.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "store/lease_store.hpp"

namespace store {

struct DatabaseStoreOptions {
  // A libpq connection URI or key=value string; libpq's environment variables and
  // password file fill in what it leaves out.
  std::string uri;
  std::chrono::nanoseconds leaseTTL{};
  // The address this server listens on; with the host name it names the server among
  // those sharing the database.
  std::string addr;
  // A lease file imported once, by the first server to start against an empty
  // database; empty: none.
  std::string importPath;
  base::Logger logger;
};

// Connects, creates or migrates the schema (once, whoever else starts at the same time),
// imports the lease file when this is the first server, and starts the reaper. Fails when
// the database cannot be reached at start or the schema is newer than this program.
base::Result<std::shared_ptr<LeaseStore>> OpenDatabaseStore(DatabaseStoreOptions options);

}  // namespace store
