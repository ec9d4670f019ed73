// File-system steps whose system calls differ per platform (one source file per
// platform), with errors in the "op path: reason" form.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

// Reads the whole file at `path`. A missing file gives an error for which
// Is(err, ErrNotExist) holds.
Result<std::string> ReadFile(const std::string& path);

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

struct FileError {
  Error err;
  bool notExist = false;
};

// Reads the whole file, byte for byte.
std::expected<std::string, FileError> ReadWholeFile(const std::string& path);

// Writes `data` to `path`, creating it with `mode` (where the platform has permission
// bits) or truncating it.
Status WriteWholeFile(const std::string& path, std::string_view data, unsigned mode);

// The same for text given in pieces, written in order without joining them first.
Status WriteFilePieces(const std::string& path, std::span<const std::string_view> pieces,
                       unsigned mode);

// Replaces `to` with `from` in one step, so a reader sees the old file or the new one,
// never a mix or nothing.
Status RenameReplacing(const std::string& from, const std::string& to);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a link counts as a link, not as its target
};
// The directory's entries without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Whether `path` names an existing directory; a missing path is no error.
struct PathInfo {
  bool exists = false;
  bool isDir = false;
};
Result<PathInfo> StatPath(const std::string& path);

// Creates one directory with `mode`; fails if it exists.
Status MakeDir(const std::string& dir, unsigned mode);

// Creates `path` only if no file of that name exists, with `mode` where the platform
// has permission bits, and writes `data`. `exists` tells a name already taken from
// other creation failures; a write failure removes the new file again.
struct CreateError {
  Error err;
  bool exists = false;
  bool writeFailed = false;
};
std::expected<void, CreateError> CreateExclusive(const std::string& path, std::string_view data,
                                                 unsigned mode);

// Removes a file; `notExist` marks a file that was already gone.
std::expected<void, FileError> RemoveFile(const std::string& path);

// The modification time of the file, behind a link when `path` is one, in nanoseconds
// since the Unix epoch.
Result<int64_t> ModTimeNanos(const std::string& path);

// The path itself, a link not followed.
struct LinkInfo {
  bool isLink = false;
  bool isDir = false;
};
Result<LinkInfo> Lstat(const std::string& path);
// The target a link names.
Result<std::string> ReadLink(const std::string& path);
// Whether a link target is absolute ("/x" here; "C:\x" and "\\server\x" on Windows).
bool IsAbsolutePath(std::string_view path);

}  // namespace base
