// The one object behind the HTTP API: product pools, the lease store, settings,
// event counters and the shutdown and watcher-stop signals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/burst_memory.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/time.hpp"
#include "http/message.hpp"
#include "license/pools.hpp"
#include "store/store.hpp"

namespace api {

inline constexpr std::string_view kServerVersion = "1.5";
// Request bodies are read through this limit.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Directory watcher period and settle delay, and the delay before an API shutdown.
inline constexpr std::chrono::nanoseconds kWatchPeriod = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kSettleDelay = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kShutdownDelay = std::chrono::milliseconds(100);

using ReloadFunc = std::function<base::Result<std::vector<license::LicensePtr>>()>;

struct Metrics {
  base::Time startTime;
  std::atomic<int64_t> checkoutsFloating{0};
  std::atomic<int64_t> checkoutsNodeLocked{0};
  std::atomic<int64_t> checkoutsDuplicate{0};
  std::atomic<int64_t> checkins{0};
  std::atomic<int64_t> heartbeats{0};
  std::atomic<int64_t> forceReleases{0};
  std::atomic<int64_t> reloads{0};
  std::atomic<int64_t> deniedNoSeats{0};
  std::atomic<int64_t> deniedUnauthorized{0};
  std::atomic<int64_t> deniedExpired{0};
};

std::unique_ptr<Metrics> NewMetrics();

struct ServerOptions {
  std::chrono::nanoseconds watchPeriod = kWatchPeriod;  // tests shorten these
  std::chrono::nanoseconds settleDelay = kSettleDelay;
  std::chrono::nanoseconds shutdownDelay = kShutdownDelay;
};

class Server {
 public:
  using Options = ServerOptions;

  static std::shared_ptr<Server> NewServer(const std::vector<license::LicensePtr>& licenses,
                                           std::shared_ptr<store::Store> leaseStore,
                                           std::chrono::nanoseconds heartbeatInterval,
                                           std::string licensesDir, std::string adminKey,
                                           base::Logger logger, ReloadFunc reloadFunc,
                                           Options options = {});
  ~Server();

  base::Status Reload();
  void StopWatcher();

  // The current product map (read lock held only to copy the reference).
  license::ProductMapPtr products() const;

  std::shared_ptr<store::Store> Store;
  std::chrono::nanoseconds HeartbeatInterval{};
  std::string LicensesDir;
  base::Logger Logger;
  std::unique_ptr<Metrics> metrics;
  http::Handler Handler;
  base::OneShot ShutdownCh;

  // True for the requests whose handlers never wait on the lease store (the version and
  // the license list): the HTTP server may run them on its I/O threads.
  static bool RunsInline(const http::Request& r);

 private:
  Server() = default;
  friend struct ServerTestAccess;

  // Handlers, one per route.
  void handleCheckout(const http::Request& r, http::Response& w);
  void handleCheckin(const http::Request& r, http::Response& w);
  void handleHeartbeat(const http::Request& r, http::Response& w);
  void handleStatus(const http::Request& r, http::Response& w);
  void handleStatusByProduct(const http::Request& r, http::Response& w, const std::string& product);
  void handleLicenses(const http::Request& r, http::Response& w);
  void handleForceRelease(const http::Request& r, http::Response& w);
  void handleReload(const http::Request& r, http::Response& w);
  void handlePurgeExpired(const http::Request& r, http::Response& w);
  void handleShutdown(const http::Request& r, http::Response& w);
  void handleHealth(const http::Request& r, http::Response& w);
  void handleMetrics(const http::Request& r, http::Response& w);
  void handleVersion(const http::Request& r, http::Response& w);
  void handleDashboard(const http::Request& r, http::Response& w);

  bool requireAdmin(const http::Request& r, http::Response& w) const;
  void watchLicensesDir();

  // Status, metrics and the dashboard are built from a copy of every lease; the memory
  // of a burst of them goes back to the system once it is over.
  BurstMemory wholeStoreMemory_;

  mutable std::shared_mutex mu;
  license::ProductMapPtr Products;
  std::string adminKey;
  ReloadFunc reloadFunc;
  std::unique_ptr<base::OneShot> watchStopCh;
  Options options_;
  std::jthread watcher_;
  std::vector<std::jthread> background_;  // delayed shutdown tasks
};

// Reply helpers shared by every handler.
void writeJSON(http::Response& w, int status, std::string body);
void writeError(http::Response& w, int status, std::string_view msg);

}  // namespace api
