// Reading the licenses directory: each *.lic file once, in byte order of the names;
// files that cannot be used are logged and skipped, never fatal.
#include "license/licenses_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/file.hpp"
#include "license/signed.hpp"

namespace license {

namespace {

using entry = base::DirEntry;

// The directory's entries (without . and ..) in byte order of their names. Like a
// directory listing everywhere else, a link is reported as a link, not as its target.
base::Result<std::vector<entry>> readDir(base::FileSystem& fs, const std::string& dir) {
  auto entries = fs.ListDir(dir);
  if (!entries) return entries;
  std::sort(entries->begin(), entries->end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return entries;
}

// Lexical clean-up of a path (separators as the platform writes them): repeated slashes, "."
// elements and resolvable ".." elements go, so a path shows as "licenses/a.lic" however the
// directory was written.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = base::IsPathSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !base::IsPathSeparator(path[j]))
      ++j;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? std::string(1, base::kPathSeparator) : std::string(".");
  std::string out;
  for (const auto& part : parts) {
    if (rooted || !out.empty()) out += base::kPathSeparator;
    out += part;
  }
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + base::kPathSeparator + name);
}

bool hasLicenseSuffix(std::string_view name) {
  constexpr std::string_view kSuffix = ".lic";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

base::Result<loadResult> loadLicenses(const std::string& dir, const base::Logger& logger,
                                      Verification* verification, base::FileSystem& fs) {
  auto entries = readDir(fs, dir);
  if (!entries) return std::unexpected(entries.error());

  loadResult result;
  Verification::LoadOutcome outcome;
  std::map<std::string, std::string> seenIDs;  // license ID -> file name that claimed it
  for (const auto& e : *entries) {
    if (e.isDir || !hasLicenseSuffix(e.name)) continue;
    std::string path = joinPath(dir, e.name);

    std::string signedText;
    base::Result<LicensePtr> lic = base::Fail("not read");
    if (verification == nullptr) {
      lic = LoadLicense(path, fs);
    } else if (auto file = LoadSignedLicense(path, verification->VendorKeys(),
                                             verification->ServerKid(), fs)) {
      lic = std::move(file->license);
      signedText = std::move(file->text);
    } else if (auto reason = file.error().reason) {
      logger.Warn(
          "skipping unverified license file",
          {{"path", path}, {"reason", RejectionName(*reason)}, {"error", file.error().err.text()}});
      outcome.rejected.push_back({path, *reason, file.error().err.text()});
      continue;
    } else {
      lic = std::unexpected(file.error().err);
    }
    if (!lic) {
      logger.Warn("skipping invalid license file", {{"path", path}, {"error", lic.error()}});
      continue;
    }
    // The version window comes first, so a file skipped for its version claims no ID.
    int64_t v = (*lic)->EffectiveVersion();
    if (v < MinVersion) {
      logger.Warn("skipping license below minimum version",
                  {{"path", path}, {"license_version", v}, {"min_version", MinVersion}});
      continue;
    }
    if (v > Version) {
      logger.Warn("skipping license newer than this server supports",
                  {{"path", path}, {"license_version", v}, {"max_version", Version}});
      continue;
    }
    const std::string& id = (*lic)->ID;
    if (auto it = seenIDs.find(id); it != seenIDs.end()) {
      logger.Warn("skipping duplicate license ID",
                  {{"id", id}, {"path", path}, {"first_seen_in", it->second}});
      continue;
    }
    seenIDs.emplace(id, e.name);
    result.licenses.push_back(std::move(*lic));
    if (verification != nullptr) outcome.licenseTexts.push_back(std::move(signedText));
  }
  if (verification != nullptr) verification->Publish(std::move(outcome));
  return result;
}

}  // namespace license
