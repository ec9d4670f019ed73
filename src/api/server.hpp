// The one object behind the HTTP API: product pools, the lease store, settings,
// event counters and the shutdown and watcher-stop signals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/burst_memory.hpp"
#include "api/dashboard_usage.hpp"
#include "api/lease_protocol.hpp"
#include "api/shared_page.hpp"
#include "api/shared_replies.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/secure.hpp"
#include "base/time.hpp"
#include "http/message.hpp"
#include "license/pools.hpp"
#include "license/verification.hpp"
#include "store/lease_store.hpp"
#include "usage/seat_log.hpp"

namespace api {

inline constexpr std::string_view kServerVersion = "1.5";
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

// What a Server is built from. The serve command fills the first seven; tests shorten
// the periods and replace the random source.
struct ServerOptions {
  // The loaded licenses, grouped into the first product pools.
  std::vector<license::LicensePtr> licenses;
  // The lease store, shared with the serve command, which stops it after the Server has
  // stopped serving. Required.
  std::shared_ptr<store::LeaseStore> store;
  std::chrono::nanoseconds heartbeatInterval{};
  // May be empty: then no watcher runs and purge answers that none is configured.
  std::string licensesDir;
  // Empty: the admin endpoints are open.
  std::string adminKey;
  base::Logger logger;
  // May be empty: then Reload fails and no watcher runs.
  ReloadFunc reloadFunc;
  // Set when vendor keys are configured or built in: license files are verified and
  // grants signed. Null: neither.
  license::VerificationPtr verification = nullptr;
  std::chrono::nanoseconds watchPeriod = kWatchPeriod;
  std::chrono::nanoseconds settleDelay = kSettleDelay;
  std::chrono::nanoseconds shutdownDelay = kShutdownDelay;
  // The source of the lease IDs' random bytes.
  RandomFunc randomBytes = base::RandomBytes;
  // The seat log; none when it is off, and then GET /v1/usage, the usage metrics and
  // the dashboard's charts do not exist.
  std::shared_ptr<usage::SeatLog> usage = nullptr;
  // The purge's file system; null means the platform's. It must outlive the server.
  base::FileSystem* fs = nullptr;
};

// Thread safety: every public call may come from any thread at any time, the Handler
// from any number of HTTP threads at once; handlers, Reload and the watcher share the
// product pools through a read-write lock and the lease store through its own lock.
//
// Ownership and lifetime: the Server owns its counters, its routes, the watcher thread
// and the delayed shutdown task, and shares the lease store. Its Handler refers to the
// Server without owning it, so the Server must outlive every HTTP server that calls the
// Handler: shut the HTTP server down and let its serving return before the last
// reference to the Server goes. Destroying the Server stops and joins its threads.
class Server {
 public:
  using Options = ServerOptions;

  // Builds the Server, groups the licenses into pools, registers the routes and, when it
  // has a licenses directory and a reload function, starts the directory watcher.
  static std::shared_ptr<Server> NewServer(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reloads the licenses through the reload function and swaps in the new pools; the
  // last of several concurrent reloads to finish wins.
  base::Status Reload();
  // Tells the watcher to end; returns at once. Safe to call more than once.
  void StopWatcher();

  // The current product map (read lock held only to copy the reference).
  license::ProductMapPtr products() const;

  // The HTTP handler of every route behind the request-body limit.
  const http::Handler& Handler() const { return handler_; }
  // Raised by the shutdown endpoint a moment after its reply; the serve command waits on it.
  base::OneShot& ShutdownCh() { return shutdownCh_; }
  const Metrics& Counters() const { return *metrics; }

  // True for the requests whose handlers never wait on the lease store (the version and
  // the license list): the HTTP server may run them on its I/O threads.
  static bool RunsInline(const http::Request& r);

 private:
  explicit Server(Options options);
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
  void handleIdentity(const http::Request& r, http::Response& w);
  void handleUsage(const http::Request& r, http::Response& w);

  bool requireAdmin(const http::Request& r, http::Response& w) const;
  // Logs a turned-away checkout to the seat log, when there is one.
  void logDenied(std::string_view product, std::string_view user, std::string_view machineID,
                 std::string_view reason) const {
    if (options_.usage) options_.usage->Denied(product, user, machineID, reason);
  }
  void watchLicensesDir();
  // The reply to an error of the lease store, its status chosen by the error's identity:
  // 404 for an unknown lease, 409 for no floating seats, 503 while the store is
  // unreachable, else writeUnexpected.
  void writeStoreError(http::Response& w, const base::Error& err) const;
  // A failure no caller can mend: logged at ERROR, answered with a JSON 500.
  void writeUnexpected(http::Response& w, const base::Error& err) const;

  // Set by NewServer and never changed afterwards.
  std::shared_ptr<store::LeaseStore> Store;
  std::chrono::nanoseconds HeartbeatInterval{};
  std::string LicensesDir;
  base::Logger Logger;
  std::string adminKey;
  ReloadFunc reloadFunc;
  // Set when vendor keys are configured or built in; null otherwise.
  license::VerificationPtr Verification;
  Options options_;
  std::unique_ptr<Metrics> metrics;
  http::Handler handler_;
  base::OneShot shutdownCh_;

  // The memory of a burst of requests (large replies built from a copy of every lease,
  // a flood of lease requests and its release) goes back to the system once it is over.
  BurstMemory burstMemory_;
  // The leases by product and the status reply of the latest store state, shared by the
  // status, metrics and dashboard requests that read that state.
  SharedReplies shared_;
  // The dashboard page of the latest state, shared by the requests that read it.
  SharedPage dashboard_;
  // The seat log's last seven days as the dashboard's charts last read them.
  UsageReplayCache usageReplays_;

  // Guards Products, which Reload swaps whole.
  mutable std::shared_mutex mu;
  license::ProductMapPtr Products;

  // Declared last, so that they end first: both refer to the members above.
  std::unique_ptr<base::OneShot> watchStopCh;
  std::jthread watcher_;
  std::once_flag shutdownOnce_;
  // Raised by the destructor, so that a pending shutdown task ends at once.
  base::OneShot shutdownCancel_;
  std::thread shutdownTask_;
};

// Health's error while this server's licenses differ from another server's that shares
// the lease store.
inline constexpr std::string_view kLicenseSetDiffers = "license set differs from another server";

// The text of the 500 reply to a failure that the request did not cause.
inline constexpr std::string_view kInternalError = "internal server error";

// Reply helpers shared by every handler.
void writeJSON(http::Response& w, int status, std::string body);
// The same for a body in shared pieces (a large reply that many requests share).
void writeJSON(http::Response& w, int status, std::vector<SharedText> pieces);
void writeError(http::Response& w, int status, std::string_view msg);

}  // namespace api
