// The Windows build has no PostgreSQL client library: the database store is refused.
#include "store/db_store.hpp"

namespace store {

base::Result<std::shared_ptr<LeaseStore>> OpenDatabaseStore(DatabaseStoreOptions) {
  return base::Fail(
      "--store is not available in the Windows build (it has no PostgreSQL client); run the "
      "servers that share a database on Linux, or serve without --store");
}

}  // namespace store
