// The serve command: flags, admin key, instance locks, licenses, lease store and HTTP
// service; serves until a signal, an API shutdown request or a listener failure, then
// shuts down in the reverse order of the startup.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "api/dashboard.hpp"
#include "api/server.hpp"
#include "base/duration.hpp"
#include "base/file.hpp"
#include "base/flags.hpp"
#include "base/strings.hpp"
#include "cli/admin_key.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/reload_func.hpp"
#include "cli/reload_signal.hpp"
#include "cli/seat_log_start.hpp"
#include "cli/serve_paths.hpp"
#include "cli/serve_startup.hpp"
#include "cli/serve_verification.hpp"
#include "cli/service_notify.hpp"
#include "cli/service_watchdog.hpp"
#include "http/server.hpp"
#include "license/licenses_dir.hpp"
#include "store/db_store.hpp"
#include "store/lease_store.hpp"
#include "store/store.hpp"
#include "store/usage_table.hpp"

namespace cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 10s;

// What ended the serving: the first of the three stop conditions to arrive wins.
class StopWaiter {
 public:
  enum class Cause { None, Signal, API, ServeError };

  void Set(Cause cause, std::optional<base::Error> err = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      if (cause_ != Cause::None) return;
      cause_ = cause;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }

  std::pair<Cause, std::optional<base::Error>> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cause_ != Cause::None; });
    return {cause_, err_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Cause cause_ = Cause::None;
  std::optional<base::Error> err_;
};

void logLicense(const base::Logger& logger, const license::License& lic) {
  std::vector<base::Attr> attrs{
      {"product", lic.Product}, {"type", lic.Type},
      {"id", lic.ID},           {"version", static_cast<int64_t>(lic.EffectiveVersion())},
      {"expires", lic.Expires},
  };
  if (lic.Type == license::TypeFloating) {
    attrs.emplace_back("seats", static_cast<int64_t>(lic.Seats));
  } else if (lic.Machines.empty()) {
    attrs.emplace_back("machines", base::Attr::Null{});
  } else {
    attrs.emplace_back("machines", base::Attr::List(lic.Machines));
  }
  if (auto valid = lic.Validate(); !valid) {
    attrs.emplace_back("status", "EXPIRED");
    logger.Log(base::Level::Warn, "loaded expired license", attrs);
  } else {
    logger.Log(base::Level::Info, "loaded license", attrs);
  }
}

}  // namespace

void serverStartup::Stop() {
  for (auto& lock : locks)
    lock.Release();
  locks.clear();
  if (sysLock) {
    sysLock->Release();
    sysLock.reset();
  }
}

base::Result<serverStartup> startServer(const std::string& licensesDir, const std::string& addr,
                                        const base::Logger& logger,
                                        license::Verification* verification) {
  serverStartup st;
  st.port = portOf(addr);

  auto sys = store::SystemLock::AcquireSystemLock(st.port, logger);
  if (!sys) {
    if (base::Is(sys.error(), store::ErrSystemLockHeld)) {
      logger.Error("failed to acquire system lock", {{"error", sys.error()}});
      return base::Fail(sys.error());
    }
    logger.Warn("could not acquire system lock, continuing without it", {{"error", sys.error()}});
  } else {
    st.sysLock.emplace(std::move(*sys));
  }

  if (auto info = base::FileSystem::Default()->Stat(licensesDir);
      !info || info->type != base::FileType::kDirectory) {
    logger.Warn("licenses directory not found — server will start with no licenses",
                {{"dir", licensesDir}});
    return st;
  }

  auto resolved = evalSymlinks(licensesDir);
  if (!resolved) {
    logger.Error("failed to resolve licenses directory", {{"error", resolved.error()}});
    st.Stop();
    return base::Fail(resolved.error());
  }
  st.realLicensesDir = *resolved;

  auto loaded = license::loadLicenses(st.realLicensesDir, logger, verification);
  if (!loaded) {
    logger.Error("failed to load licenses", {{"error", loaded.error()}});
    st.Stop();
    return base::Fail(loaded.error());
  }
  st.licenses = std::move(loaded->licenses);
  if (st.licenses.empty()) {
    logger.Warn("no license files found — add .lic files and reload",
                {{"dir", st.realLicensesDir}});
  }

  auto lock = store::Lockfile::AcquireLock(joinPath(st.realLicensesDir, kLockFileName), logger);
  if (!lock) {
    logger.Error("failed to lock directory",
                 {{"dir", st.realLicensesDir}, {"error", lock.error()}});
    st.Stop();
    return base::Fail(lock.error());
  }
  st.locks.push_back(std::move(*lock));
  st.leasesPath = joinPath(st.realLicensesDir, kLeasesFileName);
  return st;
}

int cmdServe(const Args& args) {
  // Before any thread exists, so that every thread of the server inherits it: from here
  // on no interrupt or terminate signal ends the process directly.
  SignalCatcher::BlockSignals();

  std::string licensesDir, addr, adminKey, tlsCert, tlsKey, storeURI;
  std::chrono::nanoseconds heartbeat{}, ttl{};
  std::vector<std::string> vendorKeys;
  std::string usageDir;
  std::chrono::nanoseconds usageRetention{};
  bool usageHashUsers = false;
  base::FlagSet fs("serve");
  fs.String("licenses", &licensesDir, "./licenses", "directory containing .lic license files");
  fs.String("addr", &addr, ":8848", "listen address");
  fs.Duration("heartbeat", &heartbeat, 2min, "expected client heartbeat interval");
  fs.Duration("ttl", &ttl, 5min, "lease TTL (should be ~2.5x heartbeat)");
  fs.String("admin-key", &adminKey, "",
            "admin API key for privileged endpoints (empty = no admin auth)");
  fs.String("tls-cert", &tlsCert, "", "path to TLS certificate (enables HTTPS)");
  fs.String("tls-key", &tlsKey, "", "path to TLS private key (enables HTTPS)");
  fs.String("store", &storeURI, "",
            "PostgreSQL connection URI of a lease store shared by several servers "
            "(empty = the lease file)");
  fs.StringList("vendor-key", &vendorKeys,
                "vendor public key file; only licenses it signed load (repeatable)");
  // The list of serve flags is the one operators know; the vendor's flag is documented
  // with the signed licenses instead, the shared store in "Running several servers".
  fs.Hide("vendor-key");
  fs.Hide("store");
  fs.String("usage-dir", &usageDir, "",
            "seat log folder (empty = usage/ in the licenses directory, off = no seat log)");
  fs.Duration("usage-retention", &usageRetention, usage::kDefaultRetention,
              "remove seat log files older than this (0s keeps every file)");
  fs.Bool("usage-hash-users", &usageHashUsers,
          "keep user names and machine IDs in the seat log only as keyed hashes");
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;

  // A broken page template stops the program before it takes any lock.
  if (auto st = api::checkDashboardTemplate(); !st) {
    std::cerr << st.error().text() << "\n";
    return 1;
  }

  // A build without TLS never falls back to plain HTTP when HTTPS was asked for.
  if (!http::kTLSAvailable && !tlsCert.empty() && !tlsKey.empty()) {
    std::cerr << "Error: " << http::kNoTLSText
              << "; serve plain HTTP (without --tls-cert and --tls-key) behind a TLS-terminating "
                 "proxy, or use the Linux build for HTTPS\n";
    return 1;
  }

  auto resolvedKey = resolveAdminKey(std::move(adminKey));
  if (!resolvedKey) {
    std::cerr << resolvedKey.error().text() << "\n";
    return 1;
  }
  adminKey = resolvedKey->key;

  base::Logger logger = serveLogger();

  auto verifying = setUpVerification(licensesDir, vendorKeys, logger);
  if (verifying.exitStatus != 0) return verifying.exitStatus;

  auto started = startServer(licensesDir, addr, logger, verifying.verification.get());
  if (!started) return 1;
  serverStartup startup = std::move(*started);

  std::shared_ptr<store::Store> fileStore;
  std::shared_ptr<store::LeaseStore> leaseStore;
  if (storeURI.empty()) {
    fileStore = store::Store::New(ttl, startup.leasesPath, logger);
    leaseStore = store::FileLeaseStore(fileStore);
  } else {
    auto opened = store::OpenDatabaseStore({.uri = storeURI,
                                            .leaseTTL = ttl,
                                            .addr = addr,
                                            .importPath = startup.leasesPath,
                                            .logger = logger});
    if (!opened) {
      logger.Error("failed to open the lease store", {{"error", opened.error()}});
      std::cerr << "Error: " << opened.error().text() << "\n";
      startup.Stop();
      return 1;
    }
    leaseStore = std::move(*opened);
  }
  api::Server::Options serverOptions{
      .licenses = startup.licenses,
      .store = leaseStore,
      .heartbeatInterval = heartbeat,
      .licensesDir = startup.realLicensesDir,
      .adminKey = adminKey,
      .logger = logger,
      .reloadFunc = makeReloadFunc(startup.realLicensesDir, logger, verifying.verification),
      .verification = verifying.verification};
  if (auto dir = usage::ResolveDir(usageDir, startup.realLicensesDir); !dir.empty()) {
    usage::SeatLog::Options usageOptions;
    usageOptions.dir = std::move(dir);
    usageOptions.retention = usageRetention;
    usageOptions.hashUsers = usageHashUsers;
    if (!storeURI.empty()) {
      // With a shared store the seat log is a table in its database, so that a report on
      // any server covers them all.
      usageOptions.sink = store::OpenUsageTable(
          {.uri = storeURI, .retention = usageRetention, .hashUsers = usageHashUsers});
    }
    serverOptions.usage = startSeatLog(*leaseStore, std::move(usageOptions), logger);
  }
  std::shared_ptr<usage::SeatLog> seatLog = serverOptions.usage;
  auto server = api::Server::NewServer(std::move(serverOptions));

  const bool tls = !tlsCert.empty() && !tlsKey.empty();
  std::set<std::string> products;
  for (const auto& lic : startup.licenses)
    products.insert(lic->Product);
  logger.Info("server starting",
              {{"version", api::kServerVersion},
               {"addr", addr},
               {"license_files", static_cast<int64_t>(startup.licenses.size())},
               {"products", static_cast<int64_t>(products.size())},
               {"heartbeat", base::FormatDuration(heartbeat)},
               {"ttl", base::FormatDuration(ttl)},
               {"tls", tls},
               {"admin_auth", !adminKey.empty()},
               {"leases", startup.leasesPath},
               {"license_version", static_cast<int64_t>(license::Version)},
               {"min_license_version", static_cast<int64_t>(license::MinVersion)}});
  for (const auto& lic : startup.licenses)
    logLicense(logger, *lic);
  warnAboutAdminKeyFile(*resolvedKey, logger);
  if (tlsCert.empty() != tlsKey.empty()) {
    logger.Warn("only one of --tls-cert and --tls-key given — serving plain HTTP",
                {{"tls_cert", tlsCert}, {"tls_key", tlsKey}});
  }

  http::ServerOptions httpOptions;
  httpOptions.addr = addr;
  if (tls) {
    httpOptions.certFile = tlsCert;
    httpOptions.keyFile = tlsKey;
  }
  httpOptions.runsInline = api::Server::RunsInline;
  // Under a service manager that asked for them (NOTIFY_SOCKET), the readiness notice and
  // the watchdog's keep-alive notices; without it nothing is sent.
  std::shared_ptr<ServiceWatchdog> watchdog;
  httpOptions.onListening = [&watchdog] {
    notifyServiceManager("READY=1");
    if (watchdog) watchdog->Begin();
  };
  auto httpServer = std::make_shared<http::Server>(httpOptions, server->Handler());
  if (auto interval = serviceWatchdogInterval()) {
    watchdog = std::make_shared<ServiceWatchdog>(
        *interval,
        [httpServer, leaseStore](std::chrono::nanoseconds within) {
          return httpServer->Responsive(within) && leaseStore->LockAnswers(within);
        },
        logger);
  }

  auto waiter = std::make_shared<StopWaiter>();
  SignalCatcher signals;
  signals.Start([waiter] { waiter->Set(StopWaiter::Cause::Signal); });
  listenForReloadSignal(signals, server, logger);
  server->ShutdownCh().OnRaise([waiter] { waiter->Set(StopWaiter::Cause::API); });

  // The serving task leaves its result with the waiter, which never blocks, so the task
  // can always finish, also after nobody waits for it any more.
  std::thread serving([httpServer, waiter] {
    if (auto st = httpServer->ListenAndServe(); !st) {
      waiter->Set(StopWaiter::Cause::ServeError, st.error());
    }
  });

  auto [cause, err] = waiter->Wait();
  switch (cause) {
    case StopWaiter::Cause::ServeError:
      // The listener failed: end at once. The PID lock file stays behind and counts as
      // stale at the next start; the system lock goes with the process.
      logger.Error("server error", {{"error", *err}});
      std::fflush(stdout);
      std::_Exit(1);
    case StopWaiter::Cause::API:
      logger.Info("shutdown requested via API...");
      break;
    case StopWaiter::Cause::Signal:
    case StopWaiter::Cause::None:
      logger.Info("shutting down via signal...");
      break;
  }
  notifyServiceManager("STOPPING=1");
  if (watchdog) watchdog->Stop();

  server->StopWatcher();
  const auto shutdown = httpServer->Shutdown(kShutdownTimeout);
  if (!shutdown) {
    logger.Error("shutdown error", {{"error", shutdown.error()}});
  } else {
    serving.join();
  }
  logger.Info("server stopped");
  signals.Stop();
  leaseStore->Stop();
  if (seatLog) seatLog->Stop();
  startup.Stop();
  if (!shutdown) {
    // Requests may still be running and use the server, the store and the statics: end
    // the process here, after the ordered releases, rather than destroy what they use.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace cli
