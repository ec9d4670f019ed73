// The seat log's table in the database that several servers share: every server writes
// its seat changes and denials there, one of them records the open leases every hour,
// and a report on any server reads the events of all. Linux only, like the database
// store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "usage/sink.hpp"

namespace store {

struct UsageTableOptions {
  // The database store's connection URI; the schema is the store's (it migrates it).
  std::string uri;
  std::chrono::nanoseconds retention{};  // zero keeps every row
  // Names are kept as keyed hashes under one key kept in the database for every server.
  bool hashUsers = false;
  std::function<base::Time()> clock = base::Now;
};

// The sink; it connects when it first writes or reads, and again after an outage. The
// Windows build has none (null).
std::shared_ptr<usage::Sink> OpenUsageTable(UsageTableOptions options);

}  // namespace store
