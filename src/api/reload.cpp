// Reload of the product pools and the licenses-directory watcher that triggers it when
// license files change.
#include "api/reload.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "api/license_set.hpp"
#include "api/server.hpp"
#include "base/file.hpp"

namespace api {

std::string licFileModHash(const std::string& dir) {
  base::FileSystem& fs = *base::FileSystem::Default();
  auto entries = fs.ListDir(dir);
  if (!entries) return "";
  std::sort(entries->begin(), entries->end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  std::string out;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".lic") || e.isDir) continue;
    // The time of the file itself, behind a link when the entry is one, so that a
    // linked license file that is replaced is noticed as well.
    auto info = fs.Stat(dir + base::kPathSeparator + e.name);
    if (!info) continue;
    out += e.name;
    out += ':';
    out += std::to_string(info->modTimeNanos);
    out += '\n';
  }
  return out;
}

base::Status Server::Reload() {
  if (!reloadFunc) return base::Fail("no reload function configured");
  auto licenses = reloadFunc();
  if (!licenses) return std::unexpected(licenses.error());

  // Built outside the lock; only the swap is done under it.
  license::ProductMapPtr next = license::groupLicenses(*licenses);
  Store->RecordLicenseSet(licenseSetDigest(*licenses));
  {
    std::unique_lock lock(mu);
    Products = next;
  }
  metrics->reloads.fetch_add(1);

  base::Attr::List names;
  names.reserve(next->size());
  for (const auto& [name, pool] : *next)
    names.push_back(name);
  Logger.Info("licenses reloaded", {{"license_files", static_cast<int64_t>(licenses->size())},
                                    {"products", std::move(names)}});
  return {};
}

void Server::StopWatcher() {
  if (watchStopCh) watchStopCh->Raise();
}

void Server::watchLicensesDir() {
  std::string last = licFileModHash(LicensesDir);
  const auto period =
      options_.watchPeriod > std::chrono::nanoseconds::zero() ? options_.watchPeriod : kWatchPeriod;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (watchStopCh->WaitUntil(next)) return;
    // A ticker drops the ticks it could not deliver while a round ran long.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now)
      next += period;

    if (licFileModHash(LicensesDir) == last) continue;
    // A stop that arrived while this round looked at the directory ends the watcher
    // before it reloads anything.
    if (watchStopCh->IsRaised()) return;
    // Let files that are being copied in settle; a change made meanwhile joins this reload.
    // A stop ends the settling and the watcher at once.
    if (watchStopCh->WaitFor(options_.settleDelay)) return;
    last = licFileModHash(LicensesDir);
    Logger.Info("license files changed, auto-reloading");
    if (auto st = Reload(); !st) Logger.Error("auto-reload failed", {{"error", st.error()}});
  }
}

}  // namespace api
