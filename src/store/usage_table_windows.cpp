// The Windows build has no PostgreSQL client library, so no shared seat log either.
#include "store/usage_table.hpp"

namespace store {

std::shared_ptr<usage::Sink> OpenUsageTable(UsageTableOptions) {
  return nullptr;
}

}  // namespace store
