// Admin operations: force-release of leases, reload, moving expired license files
// aside, and shutdown. Every handler passes the admin gate before it reads anything.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/server.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "license/license.hpp"
#include "license/signed.hpp"

namespace api {

namespace {

constexpr std::string_view kInvalidBody = "invalid request body";
constexpr std::string_view kLeaseOrMachineRequired = "lease_id or machine_id is required";
constexpr std::string_view kNoLicensesDir = "licenses directory not configured";
constexpr std::string_view kExpiredDirName = "expired";

struct forceReleaseRequest {
  std::string LeaseID;
  std::string Product;
  std::string MachineID;
};

// Reads the first JSON value of the body. A body cut off at the size limit reads as
// unreadable unless its first value was already complete.
base::Result<forceReleaseRequest> decodeForceRelease(const http::Request& r) {
  auto v = base::json::ParseFirst(r.body);
  if (!v) return std::unexpected(v.error());
  forceReleaseRequest req;
  const std::array fields{
      base::json::Field::Str("lease_id", &req.LeaseID),
      base::json::Field::Str("product", &req.Product),
      base::json::Field::Str("machine_id", &req.MachineID),
  };
  if (auto st = base::json::Decode(*v, fields); !st) return std::unexpected(st.error());
  return req;
}

void writeStatusReply(http::Response& w, std::string_view status) {
  std::string body;
  base::json::Writer(body).BeginObject().Key("status").String(status).EndObject();
  writeJSON(w, 200, std::move(body));
}

std::string errorText(const std::error_code& ec) {
  std::string msg = ec.message();
  // System texts start with a capital; errors in this program are lower-case phrases.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// Creates `dir` and any missing parents; a directory made here gets rwxr-xr-x.
base::Status makeExpiredDir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return base::Fail("mkdir " + dir.string() + ": " + errorText(ec));
  if (created) {
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    if (ec) return base::Fail("chmod " + dir.string() + ": " + errorText(ec));
  }
  return {};
}

}  // namespace

void Server::handleForceRelease(const http::Request& r, http::Response& w) {
  if (!requireAdmin(r, w)) return;

  auto req = decodeForceRelease(r);
  if (!req) return writeError(w, 400, kInvalidBody);

  std::string body;
  base::json::Writer out(body);
  if (!req->LeaseID.empty()) {
    if (auto st = Store->ForceRemove(req->LeaseID); !st) {
      return writeStoreError(w, st.error());
    }
    metrics->forceReleases.fetch_add(1);
    Logger.Info("force-release", {{"lease_id", req->LeaseID}});
    out.BeginObject().Key("removed").Int(1).Key("status").String("released").EndObject();
    return writeJSON(w, 200, std::move(body));
  }
  if (!req->MachineID.empty()) {
    auto forced = Store->ForceRemoveByMachine(req->Product, req->MachineID);
    if (!forced) return writeStoreError(w, forced.error());
    const int64_t removed = *forced;
    metrics->forceReleases.fetch_add(1);
    Logger.Info("force-release", {{"product", req->Product},
                                  {"machine_id", req->MachineID},
                                  {"removed", static_cast<long long>(removed)}});
    out.BeginObject().Key("removed").Int(removed).Key("status").String("released").EndObject();
    return writeJSON(w, 200, std::move(body));
  }
  writeError(w, 400, kLeaseOrMachineRequired);
}

void Server::handleReload(const http::Request& r, http::Response& w) {
  if (!requireAdmin(r, w)) return;

  if (auto st = Reload(); !st) {
    Logger.Error("reload failed", {{"error", st.error()}});
    return writeError(w, 500, st.error().text());
  }
  writeStatusReply(w, "reloaded");
}

void Server::handlePurgeExpired(const http::Request& r, http::Response& w) {
  namespace fs = std::filesystem;
  if (!requireAdmin(r, w)) return;
  if (LicensesDir.empty()) return writeError(w, 500, kNoLicensesDir);

  const fs::path dir(LicensesDir);
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      return writeError(w, 500, "read licenses dir: open " + dir.string() + ": " + errorText(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // The entry's own type: a link is not followed, as a directory listing reports it.
      std::error_code typeErr;
      bool isDir = it->is_directory(typeErr) && it->is_symlink(typeErr) == false;
      entries.push_back({it->path().filename().string(), isDir});
    }
    if (ec) {
      return writeError(w, 500,
                        "read licenses dir: readdirent " + dir.string() + ": " + errorText(ec));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const fs::path expiredDir = dir / kExpiredDirName;
  std::vector<std::string> moved;
  const auto now = base::Now().wall;
  for (const auto& e : entries) {
    if (e.isDir || !e.name.ends_with(".lic")) continue;
    const fs::path from = dir / e.name;
    base::Result<license::LicensePtr> lic = base::Fail("not read");
    if (Verification) {
      // Only the signed payload says when a license expires; refused files stay.
      auto file = license::LoadSignedLicense(from.string(), Verification->VendorKeys(),
                                             Verification->ServerKid());
      if (!file) continue;
      lic = std::move(file->license);
    } else {
      lic = license::LoadLicense(from.string());
    }
    if (!lic) continue;  // unreadable or not a license: stays where it is
    if ((*lic)->Validate(now)) continue;

    if (auto st = makeExpiredDir(expiredDir); !st) {
      return writeError(w, 500, "create expired dir: " + st.error().text());
    }
    const fs::path to = expiredDir / e.name;
    // The rename replaces a file of the same name left by an earlier purge.
    if (auto st = base::RenameReplacing(from.string(), to.string()); !st) {
      return writeError(w, 500, "move " + e.name + ": " + st.error().text());
    }
    moved.push_back(e.name);
  }

  if (!moved.empty()) {
    if (auto st = Reload(); !st) {
      Logger.Error("reload after purge failed", {{"error", st.error()}});
    }
  }

  const auto count = static_cast<long long>(moved.size());
  if (moved.empty()) {
    Logger.Info("purged expired licenses", {{"count", count}, {"files", base::Attr::Null{}}});
  } else {
    Logger.Info("purged expired licenses", {{"count", count}, {"files", moved}});
  }

  std::string body;
  base::json::Writer out(body);
  out.BeginObject().Key("files");
  if (moved.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& name : moved)
      out.String(name);
    out.EndArray();
  }
  out.Key("moved").Int(count).Key("status").String("purged").EndObject();
  writeJSON(w, 200, std::move(body));
}

void Server::handleShutdown(const http::Request& r, http::Response& w) {
  if (!requireAdmin(r, w)) return;

  Logger.Info("shutdown requested via API");
  writeStatusReply(w, "shutting down");

  // The signal rises a little later so that the reply can reach the client first. The
  // first request starts the one task that raises it; later ones find it started.
  std::call_once(shutdownOnce_, [this] {
    shutdownTask_ = std::jthread([this, delay = options_.shutdownDelay](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait_for(l, stop, delay, [] { return false; });
      shutdownCh_.Raise();
    });
  });
}

}  // namespace api
