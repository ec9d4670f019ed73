// The file system as one injectable interface. Code that touches files takes a
// FileSystem (the platform's by default) so that tests can hand in a fake that fails
// chosen steps. Errors read "op path: reason" in the platform's words and wrap one of
// the identities of error.hpp (ErrNotExist, ErrExist, ErrPermission, ...).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

// The platform's preferred separator between path elements.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True for a character that separates path elements here ('/' everywhere, and '\' too
// on Windows).
constexpr bool IsPathSeparator(char c) {
  return c == '/' || (kPathSeparator == '\\' && c == '\\');
}

// Whether a path is absolute ("/x" here; "C:\x" and "\\server\x" on Windows).
bool IsAbsolutePath(std::string_view path);

// The directory part of `path` ("." when it has none).
std::string DirName(std::string_view path);
// `name` inside `dir`, with the platform's separator unless `dir` ends in one.
std::string JoinPath(std::string_view dir, std::string_view name);

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  int64_t modTimeNanos = 0;  // since the Unix epoch
};

struct DirEntry {
  std::string name;
  bool isDir = false;  // a link counts as a link, not as its target
};

// Keeps a file's storage from being freed, also once the file is closed and its name is
// gone (renamed over or removed), until the hold is dropped.
class FileHold {
 public:
  virtual ~FileHold() = default;
};

// A file open for writing. Dropping it closes it and ignores a close failure.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes the pieces in order, without joining them first.
  virtual Status Append(std::span<const std::string_view> pieces) = 0;
  // Flushes what was written to stable storage.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// How NewWritableFile treats a name that is taken. Neither ever follows a link: a link
// standing at the name is the entry that counts, never its target.
enum class CreateMode {
  kExclusive,  // fail (ErrExist) if any entry of that name exists
  kReplace,    // remove the entry first; a failed removal fails the "open" step
};

// Whether ReadFile accepts anything that is not a regular file (a pipe, a device). A
// regular-only read never waits on a pipe: it refuses it at once.
enum class ReadMode { kAny, kRegularOnly };

// Every file-system step the program takes. Implementations are safe to call from
// several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The platform's file system; it lives as long as the process.
  static FileSystem* Default();

  // The whole file, byte for byte. A missing file gives an error that wraps ErrNotExist.
  virtual Result<std::string> ReadFile(const std::string& path, ReadMode mode) = 0;
  Result<std::string> ReadFile(const std::string& path) { return ReadFile(path, ReadMode::kAny); }

  // Creates a file with `mode` (where the platform has permission bits).
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                unsigned mode, CreateMode how) = 0;

  // Replaces `to` with `from` in one step, so that a reader sees the old file or the new
  // one, never a mix or nothing.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // A hold (see FileHold) on the entry now at `path` (a link itself, not its target); it
  // neither opens the file for reading or writing nor runs a device's open. Null when
  // nothing is there, or where the platform keeps no such hold or a held file could not
  // be renamed over.
  virtual std::unique_ptr<FileHold> Hold(const std::string& path) {
    (void)path;
    return nullptr;
  }
  // Removes a file (a link itself, not its target).
  virtual Status RemoveFile(const std::string& path) = 0;
  // The directory's entries without "." and "..", in no particular order.
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& dir) = 0;
  // The entry behind `path`, a link followed.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The entry `path` itself, a link not followed.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // The target a link names.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // Creates one directory with `mode` (before the creation mask); fails if it exists.
  virtual Status MakeDir(const std::string& dir, unsigned mode) = 0;
  // Sets the permission bits exactly, the creation mask not applied (nothing where the
  // platform has none).
  virtual Status SetMode(const std::string& path, unsigned mode) = 0;
  // Flushes a directory's entries (a rename into it) to stable storage.
  virtual Status SyncDir(const std::string& dir) = 0;

  // Creates `dir` and any missing parents with `mode`; an existing directory is fine.
  Status MakeDirAll(const std::string& dir, unsigned mode);
  // Creates `path` with `mode` and writes `data`, only if no entry of that name exists
  // (then the error wraps ErrExist). A failed write removes the new file again.
  Status WriteNewFile(const std::string& path, std::string_view data, unsigned mode);
  // Writes `data` as the whole file `path`, replacing whatever entry stood there.
  Status WriteFile(const std::string& path, std::string_view data, unsigned mode);
  // Whether `path` names a directory (a link to one counts).
  bool IsDir(const std::string& path);
};

// The platform's error for `identity` (one of the identities of error.hpp), as the
// system would report it for `op` on `path`: what a fault-injecting file system returns.
Error PlatformError(std::string_view op, std::string_view path, const Error& identity);

}  // namespace base
