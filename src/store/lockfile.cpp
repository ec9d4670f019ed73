// The PID lock file: created exclusively with this process's PID; a file whose PID
// names no running process, or one started after the file was written, is stale and
// taken over once.
#include "store/lockfile.hpp"

#include <cerrno>
#include <charconv>
#include <expected>
#include <optional>

#include "base/file.hpp"
#include "base/process_id.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "store/process.hpp"

namespace store {

namespace {

constexpr unsigned kLockFileMode = 0644;
constexpr unsigned kLockDirMode = 0755;

// Creates `path` exclusively and writes `content`; a write failure removes the new file
// again and reads "failed to write PID to lock file: ...".
struct CreateFailure {
  base::Error err;
  bool writeFailed = false;  // created, but the PID could not be written (file removed)
};

std::expected<void, CreateFailure> createExclusive(base::FileSystem& fs, const std::string& path,
                                                   std::string_view content) {
  auto file = fs.NewWritableFile(path, kLockFileMode, base::CreateMode::kExclusive);
  if (!file) return std::unexpected(CreateFailure{file.error()});
  const std::string_view pieces[] = {content};
  if (auto st = (*file)->Append(pieces); !st) {
    file->reset();
    (void)fs.RemoveFile(path);  // a removal failure is of no consequence here
    return std::unexpected(
        CreateFailure{base::Error::Prefix("failed to write PID to lock file", st.error()), true});
  }
  (void)(*file)->Close();  // nor is a close failure
  return {};
}

}  // namespace

base::Result<long long> readPID(const std::string& path, base::FileSystem& fs) {
  auto data = fs.ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::string_view text = base::TrimSpace(*data);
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

base::Result<Lockfile> Lockfile::AcquireLock(const std::string& path, base::Logger logger,
                                             base::FileSystem* fs) {
  if (fs == nullptr) fs = base::FileSystem::Default();
  if (auto st = fs->MakeDirAll(base::DirName(path), kLockDirMode); !st) {
    return base::Fail(base::Error::Prefix("failed to create lock file directory", st.error()));
  }
  const long long pid = base::CurrentPID();
  const std::string content = std::to_string(pid);

  auto created = createExclusive(*fs, path, content);
  if (created) {
    logger.Info("acquired lock", {{"lock_file", path}, {"pid", pid}});
    return Lockfile(path, std::move(logger), fs);
  }
  if (created.error().writeFailed) return base::Fail(created.error().err);
  if (!base::Is(created.error().err, base::ErrExist)) {
    return base::Fail(
        base::Error::Prefix("failed to create lock file " + path, created.error().err));
  }

  auto owner = readPID(path, *fs);
  if (!owner) {
    return base::Fail(
        base::Error::Prefix("lock file " + path + " exists but could not be read", owner.error()));
  }
  // The file's time tells a live owner from a later process that got its ID again.
  std::optional<int64_t> written;
  if (auto info = fs->Stat(path)) written = info->modTimeNanos;
  if (processAlive(*owner, written)) {
    return base::Fail("lock file " + path + " is held by running process " +
                      std::to_string(*owner));
  }

  logger.Warn("removing stale lock file", {{"lock_file", path}, {"stale_pid", *owner}});
  if (auto removed = fs->RemoveFile(path); !removed) {
    return base::Fail(
        base::Error::Prefix("failed to remove stale lock file " + path, removed.error()));
  }
  // One attempt only: whoever created the file since the removal keeps it.
  created = createExclusive(*fs, path, content);
  if (!created) {
    if (created.error().writeFailed) return base::Fail(created.error().err);
    return base::Fail(
        base::Error::Prefix("failed to create lock file after stale cleanup", created.error().err));
  }
  logger.Info("acquired lock after stale cleanup", {{"lock_file", path}, {"pid", pid}});
  return Lockfile(path, std::move(logger), fs);
}

void Lockfile::Release() {
  if (path_.empty() || !std::exchange(held_, false)) return;
  auto owner = readPID(path_, *fs_);
  if (!owner) return;
  const long long pid = base::CurrentPID();
  if (*owner != pid) {
    logger_.Warn("lock file owned by another process, not removing",
                 {{"lock_file", path_}, {"owning_pid", *owner}, {"our_pid", pid}});
    return;
  }
  if (auto removed = fs_->RemoveFile(path_);
      !removed && !base::Is(removed.error(), base::ErrNotExist)) {
    logger_.Error("failed to remove lock file", {{"lock_file", path_}, {"error", removed.error()}});
    return;
  }
  logger_.Info("released lock", {{"lock_file", path_}});
}

}  // namespace store
