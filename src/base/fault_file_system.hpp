// A file system for tests: it passes every step on to a real one, records the steps in
// order, and fails chosen steps with the platform's own error for an identity (a full
// disk, a refused rename, an unreadable file), so disk faults run in-process without
// root or mounts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"

namespace base {

class FaultFileSystem final : public FileSystem {
 public:
  // The steps, named in Steps() as "read", "create", "write", "sync", "close", "rename",
  // "remove", "list", "stat", "lstat", "readlink", "mkdir", "chmod" and "syncdir".
  enum class Op {
    kRead,
    kCreate,
    kWrite,
    kSync,
    kClose,
    kRename,
    kRemove,
    kList,
    kStat,
    kLstat,
    kReadLink,
    kMakeDir,
    kSetMode,
    kSyncDir,
  };
  // Called before each step with its op and path (a rename's source): tests count steps
  // or hold one up. It runs outside the file system's lock.
  using Hook = std::function<void(Op op, const std::string& path)>;

  // `real` must outlive this file system.
  explicit FaultFileSystem(FileSystem* real = FileSystem::Default()) : real_(real) {}

  // Fails the `nth` next step `op` (1 is the very next one) on `path` (empty: on any
  // path) with the platform's error for `identity` (ErrNoSpace, ErrPermission, ...); with
  // `nth` 0 every such step fails until Heal. The failed step does nothing.
  void FailStep(Op op, const Error& identity, std::string path = "", int nth = 1);
  // Drops every fault that has not struck yet.
  void Heal();
  void SetHook(Hook hook);

  // Every step taken so far, in order: "op path" ("rename from to" for a rename),
  // failed steps included.
  std::vector<std::string> Steps() const;
  void ClearSteps();

  using FileSystem::ReadFile;
  Result<std::string> ReadFile(const std::string& path, ReadMode mode) override;
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode,
                                                        CreateMode how) override;
  Status Rename(const std::string& from, const std::string& to) override;
  std::unique_ptr<FileHold> Hold(const std::string& path) override { return real_->Hold(path); }
  Status RemoveFile(const std::string& path) override;
  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Status MakeDir(const std::string& dir, unsigned mode) override;
  Status SetMode(const std::string& path, unsigned mode) override;
  Status SyncDir(const std::string& dir) override;

 private:
  friend class FaultWritableFile;
  struct Fault {
    Op op;
    Error identity;
    std::string path;
    int countdown;  // strikes when it reaches 1; 0 strikes every time
  };
  // Records the step and returns the error it is to fail with, if any.
  std::optional<Error> step(Op op, const std::string& path, const std::string& shown);

  FileSystem* real_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<std::string> steps_;
  Hook hook_;
};

}  // namespace base
