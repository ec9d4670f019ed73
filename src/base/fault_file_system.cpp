// The fault-injecting file system: every step is recorded, checked against the armed
// faults and, unless one strikes, passed on.
#include "base/fault_file_system.hpp"

#include <optional>

namespace base {

namespace {

// These names are what Steps() records. The "?" fallback is reached only by a value outside the
// enumerators.
std::string_view opName(FaultFileSystem::Op op) {
  using Op = FaultFileSystem::Op;
  switch (op) {
    case Op::kRead:
      return "read";
    case Op::kCreate:
      return "create";
    case Op::kWrite:
      return "write";
    case Op::kSync:
      return "sync";
    case Op::kClose:
      return "close";
    case Op::kRename:
      return "rename";
    case Op::kRemove:
      return "remove";
    case Op::kList:
      return "list";
    case Op::kStat:
      return "stat";
    case Op::kLstat:
      return "lstat";
    case Op::kReadLink:
      return "readlink";
    case Op::kMakeDir:
      return "mkdir";
    case Op::kSetMode:
      return "chmod";
    case Op::kSyncDir:
      return "syncdir";
  }
  return "?";
}

// The word the platform's error text uses for a failed step.
std::string_view errorOp(FaultFileSystem::Op op) {
  using Op = FaultFileSystem::Op;
  // A read, create or list begins with an open, so an injected failure reads "open path: ..." as
  // the POSIX file system's own errors do.
  switch (op) {
    case Op::kRead:
    case Op::kCreate:
    case Op::kList:
      return "open";
    case Op::kSyncDir:
      return "sync";
    default:
      return opName(op);
  }
}

}  // namespace

// Wraps a real writable file so that its writes, syncs and closes also pass through `step` under
// the file's path. It holds a reference to `fs_`, so the file system must outlive the file.
class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(FaultFileSystem& fs, std::unique_ptr<WritableFile> real, std::string path)
      : fs_(fs), real_(std::move(real)), path_(std::move(path)) {}

  Status Append(std::span<const std::string_view> pieces) override {
    // An injected failure returns before the real file is touched, so no bytes are written.
    if (auto err = fs_.step(FaultFileSystem::Op::kWrite, path_, path_)) return Fail(*err);
    return real_->Append(pieces);
  }
  Status Sync() override {
    if (auto err = fs_.step(FaultFileSystem::Op::kSync, path_, path_)) return Fail(*err);
    return real_->Sync();
  }
  Status Close() override {
    // A failed close still lets the file go, as the system's close does.
    auto err = fs_.step(FaultFileSystem::Op::kClose, path_, path_);
    // The real file is closed even when a fault strikes, so its descriptor is released. The
    // injected error then takes precedence over the real result.
    auto closed = real_->Close();
    if (err) return Fail(*err);
    return closed;
  }

 private:
  FaultFileSystem& fs_;
  std::unique_ptr<WritableFile> real_;
  std::string path_;
};

void FaultFileSystem::FailStep(Op op, const Error& identity, std::string path, int nth) {
  std::lock_guard lock(mu_);
  // Faults are checked in the order they were armed. `nth` becomes the countdown.
  faults_.push_back(Fault{op, identity, std::move(path), nth});
}

void FaultFileSystem::Heal() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FaultFileSystem::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> FaultFileSystem::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

void FaultFileSystem::ClearSteps() {
  std::lock_guard lock(mu_);
  steps_.clear();
}

// The hook is copied under the lock but called without it, so a hook that blocks or calls back
// into this file system does not hold `mu_`. The step is recorded only after the hook returns.
std::optional<Error> FaultFileSystem::step(Op op, const std::string& path,
                                           const std::string& shown) {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(op, path);
  std::lock_guard lock(mu_);
  std::string line(opName(op));
  line += ' ';
  line += shown;
  steps_.push_back(std::move(line));
  // Every matching fault with a countdown above 1 is decremented, and the scan continues, so one
  // step can advance several faults. For example, with nth=3, two matching steps bring the
  // countdown to 1 and the third step strikes.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->path.empty() && it->path != path)) continue;
    if (it->countdown > 1) {
      --it->countdown;
      continue;
    }
    // Matching uses `path`, which for a rename is its source, while the error text uses `shown`.
    Error err = PlatformError(errorOp(op), shown, it->identity);
    // A one-shot fault is removed once it strikes. A countdown of 0 stays armed until Heal.
    if (it->countdown == 1) faults_.erase(it);
    return err;
  }
  return std::nullopt;
}

Result<std::string> FaultFileSystem::ReadFile(const std::string& path, ReadMode mode) {
  if (auto err = step(Op::kRead, path, path)) return Fail(*err);
  return real_->ReadFile(path, mode);
}

Result<std::unique_ptr<WritableFile>> FaultFileSystem::NewWritableFile(const std::string& path,
                                                                       unsigned mode,
                                                                       CreateMode how) {
  if (auto err = step(Op::kCreate, path, path)) return Fail(*err);
  auto real = real_->NewWritableFile(path, mode, how);
  if (!real) return Fail(real.error());
  // The wrapper is created only when the real create succeeded, and it carries the same path for
  // later steps.
  return std::unique_ptr<WritableFile>(new FaultWritableFile(*this, std::move(*real), path));
}

Status FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // A rename is recorded as "from to", but a fault's path is matched against `from` alone.
  if (auto err = step(Op::kRename, from, from + " " + to)) return Fail(*err);
  return real_->Rename(from, to);
}

Status FaultFileSystem::RemoveFile(const std::string& path) {
  if (auto err = step(Op::kRemove, path, path)) return Fail(*err);
  return real_->RemoveFile(path);
}

Result<std::vector<DirEntry>> FaultFileSystem::ListDir(const std::string& dir) {
  if (auto err = step(Op::kList, dir, dir)) return Fail(*err);
  return real_->ListDir(dir);
}

Result<FileInfo> FaultFileSystem::Stat(const std::string& path) {
  if (auto err = step(Op::kStat, path, path)) return Fail(*err);
  return real_->Stat(path);
}

Result<FileInfo> FaultFileSystem::Lstat(const std::string& path) {
  if (auto err = step(Op::kLstat, path, path)) return Fail(*err);
  return real_->Lstat(path);
}

Result<std::string> FaultFileSystem::ReadLink(const std::string& path) {
  if (auto err = step(Op::kReadLink, path, path)) return Fail(*err);
  return real_->ReadLink(path);
}

Status FaultFileSystem::MakeDir(const std::string& dir, unsigned mode) {
  if (auto err = step(Op::kMakeDir, dir, dir)) return Fail(*err);
  return real_->MakeDir(dir, mode);
}

Status FaultFileSystem::SetMode(const std::string& path, unsigned mode) {
  if (auto err = step(Op::kSetMode, path, path)) return Fail(*err);
  return real_->SetMode(path, mode);
}

Status FaultFileSystem::SyncDir(const std::string& dir) {
  if (auto err = step(Op::kSyncDir, dir, dir)) return Fail(*err);
  return real_->SyncDir(dir);
}

}  // namespace base
