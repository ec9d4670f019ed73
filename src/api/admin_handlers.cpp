// Admin operations: force-release of leases, reload, moving expired license files
// aside, and shutdown. Every handler passes the admin gate before it reads anything.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/body.hpp"
#include "api/server.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "license/license.hpp"
#include "license/signed.hpp"

namespace api {

namespace {

constexpr std::string_view kLeaseOrMachineRequired = "lease_id or machine_id is required";
constexpr std::string_view kNoLicensesDir = "licenses directory not configured";
constexpr std::string_view kExpiredDirName = "expired";
constexpr unsigned kExpiredDirMode = 0755;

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

// Makes sure `dir` is a real directory to move files into, creating it with exactly
// rwxr-xr-x when it is missing. A link or a file in its place is refused: the purged
// files would end up wherever it leads.
base::Status makeExpiredDir(base::FileSystem& fs, const std::string& dir, bool retry = true) {
  if (auto info = fs.Lstat(dir); info) {
    if (info->type == base::FileType::kDirectory) return {};
    if (info->type == base::FileType::kSymlink) {
      return base::Fail(dir + " is a symbolic link, not a directory");
    }
    return base::Fail(dir + " exists and is not a directory");
  } else if (!base::Is(info.error(), base::ErrNotExist)) {
    return base::Fail(info.error());
  }
  if (auto st = fs.MakeDir(dir, kExpiredDirMode); !st) {
    // A purge running at the same time may have made it since: look once more.
    if (retry && base::Is(st.error(), base::ErrExist)) return makeExpiredDir(fs, dir, false);
    return st;
  }
  return fs.SetMode(dir, kExpiredDirMode);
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
  if (!requireAdmin(r, w)) return;
  if (LicensesDir.empty()) return writeError(w, 500, kNoLicensesDir);

  base::FileSystem& fs = options_.fs != nullptr ? *options_.fs : *base::FileSystem::Default();
  const std::string& dir = LicensesDir;
  auto entries = fs.ListDir(dir);
  if (!entries) return writeError(w, 500, "read licenses dir: " + entries.error().text());
  std::sort(entries->begin(), entries->end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });

  const std::string expiredDir = base::JoinPath(dir, kExpiredDirName);
  std::vector<std::string> moved;
  const auto now = base::Now().wall;
  for (const auto& e : *entries) {
    if (e.isDir || !e.name.ends_with(".lic")) continue;
    const std::string from = base::JoinPath(dir, e.name);
    base::Result<license::LicensePtr> lic = base::Fail("not read");
    if (Verification) {
      // Only the signed payload says when a license expires; refused files stay.
      auto file = license::LoadSignedLicense(from, Verification->VendorKeys(),
                                             Verification->ServerKid(), fs);
      if (!file) continue;
      lic = std::move(file->license);
    } else {
      lic = license::LoadLicense(from, fs);
    }
    if (!lic) continue;  // unreadable or not a license: stays where it is
    if ((*lic)->Validate(now)) continue;

    if (auto st = makeExpiredDir(fs, expiredDir); !st) {
      return writeError(w, 500, "create expired dir: " + st.error().text());
    }
    const std::string to = base::JoinPath(expiredDir, e.name);
    // The rename replaces a file of the same name left by an earlier purge.
    if (auto st = fs.Rename(from, to); !st) {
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
    shutdownTask_ = std::thread([this, delay = options_.shutdownDelay] {
      if (!shutdownCancel_.WaitFor(delay)) shutdownCh_.Raise();
    });
  });
}

}  // namespace api
