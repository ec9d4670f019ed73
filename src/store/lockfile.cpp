// The PID lock file: created exclusively with this process's PID; a file whose PID
// names no running process is stale and taken over once.
#include "store/lockfile.hpp"

#include <cerrno>
#include <charconv>

#include "base/file.hpp"
#include "base/process_id.hpp"
#include "base/quote.hpp"
#include "store/fsutil.hpp"
#include "store/process.hpp"

namespace store {

namespace {

constexpr unsigned kLockFileMode = 0644;
constexpr unsigned kLockDirMode = 0755;

// Creates `path` exclusively and writes `content`. On a creation failure `exists`
// is set; a write failure removes the new file again.
struct CreateResult {
  std::optional<base::Error> err;
  bool writeFailed = false;  // created, but the PID could not be written (file removed)
  bool exists = false;       // a file of that name exists already
};

CreateResult createExclusive(const std::string& path, const std::string& content) {
  auto created = base::CreateExclusive(path, content, kLockFileMode);
  if (created) return {};
  if (created.error().writeFailed) {
    return {base::Error::Prefix("failed to write PID to lock file", created.error().err), true};
  }
  return {created.error().err, false, created.error().exists};
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

base::Result<long long> readPID(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::string_view text(*data);
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long pid = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, pid);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '-' && text[0] == '+') ||
      ec == std::errc::invalid_argument || ptr != last) {
    std::string t = "parsing " + base::Quote(text) + ": invalid syntax";
    return base::Fail(base::Error::Wrap(
        "lock file contains invalid PID " + base::Quote(*data) + ": " + t, base::Error::New(t)));
  }
  if (ec == std::errc::result_out_of_range) {
    std::string t = "parsing " + base::Quote(text) + ": value out of range";
    return base::Fail(base::Error::Wrap(
        "lock file contains invalid PID " + base::Quote(*data) + ": " + t, base::Error::New(t)));
  }
  return pid;
}

base::Result<Lockfile> Lockfile::AcquireLock(const std::string& path, base::Logger logger) {
  if (auto st = fsutil::MkdirAll(fsutil::DirName(path), kLockDirMode); !st) {
    return base::Fail(base::Error::Prefix("failed to create lock file directory", st.error()));
  }
  const long long pid = base::CurrentPID();
  const std::string content = std::to_string(pid);

  CreateResult created = createExclusive(path, content);
  if (!created.err) {
    logger.Info("acquired lock", {{"lock_file", path}, {"pid", pid}});
    return Lockfile(path, std::move(logger));
  }
  if (created.writeFailed) return base::Fail(*created.err);
  if (!created.exists) {
    return base::Fail(base::Error::Prefix("failed to create lock file " + path, *created.err));
  }

  auto owner = readPID(path);
  if (!owner) {
    return base::Fail(
        base::Error::Prefix("lock file " + path + " exists but could not be read", owner.error()));
  }
  if (processAlive(*owner)) {
    return base::Fail("lock file " + path + " is held by running process " +
                      std::to_string(*owner));
  }

  logger.Warn("removing stale lock file", {{"lock_file", path}, {"stale_pid", *owner}});
  if (auto removed = base::RemoveFile(path); !removed) {
    return base::Fail(
        base::Error::Prefix("failed to remove stale lock file " + path, removed.error().err));
  }
  // One attempt only: whoever created the file since the removal keeps it.
  created = createExclusive(path, content);
  if (created.err) {
    if (created.writeFailed) return base::Fail(*created.err);
    return base::Fail(
        base::Error::Prefix("failed to create lock file after stale cleanup", *created.err));
  }
  logger.Info("acquired lock after stale cleanup", {{"lock_file", path}, {"pid", pid}});
  return Lockfile(path, std::move(logger));
}

void Lockfile::Release() {
  if (path_.empty() || !std::exchange(held_, false)) return;
  auto owner = readPID(path_);
  if (!owner) return;
  const long long pid = base::CurrentPID();
  if (*owner != pid) {
    logger_.Warn("lock file owned by another process, not removing",
                 {{"lock_file", path_}, {"owning_pid", *owner}, {"our_pid", pid}});
    return;
  }
  if (auto removed = base::RemoveFile(path_); !removed && !removed.error().notExist) {
    logger_.Error("failed to remove lock file",
                  {{"lock_file", path_}, {"error", removed.error().err}});
    return;
  }
  logger_.Info("released lock", {{"lock_file", path_}});
}

}  // namespace store
