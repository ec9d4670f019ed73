// File-system steps for the lease file and the PID lock file, on top of the
// platform's file calls.
#include "store/fsutil.hpp"

#include <cerrno>

#include "base/file.hpp"

namespace store::fsutil {

std::string DirName(std::string_view path) {
  using base::IsPathSeparator;
  size_t end = path.size();
  // Trailing separators belong to the last element, not to the directory.
  while (end > 1 && IsPathSeparator(path[end - 1]))
    --end;
  size_t slash = std::string_view::npos;
  for (size_t i = end; i-- > 0;) {
    if (IsPathSeparator(path[i])) {
      slash = i;
      break;
    }
  }
  if (end == 0 || slash == std::string_view::npos) return ".";
  size_t dirEnd = slash;
  while (dirEnd > 0 && IsPathSeparator(path[dirEnd - 1]))
    --dirEnd;
  if (dirEnd == 0) return std::string(1, path[0]);
  return std::string(path.substr(0, dirEnd));
}

base::Status MkdirAll(const std::string& dir, unsigned mode) {
  if (auto info = base::StatPath(dir); info && info->exists) {
    if (info->isDir) return {};
    return base::Fail(base::ErrnoError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && !(parent.size() == 1 && base::IsPathSeparator(parent[0]))) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (auto made = base::MakeDir(dir, mode); !made) {
    // Someone else may have made it in the meantime.
    if (auto info = base::StatPath(dir); info && info->isDir) return {};
    return made;
  }
  return {};
}

base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return base::WriteWholeFile(path, data, mode);
}

base::Status WriteFilePieces(const std::string& path, std::span<const std::string_view> pieces,
                             unsigned mode) {
  return base::WriteFilePieces(path, pieces, mode);
}

}  // namespace store::fsutil
