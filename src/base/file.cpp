// The file-system steps that are the same on every platform, built on the interface.
#include "base/file.hpp"

#include <cerrno>

namespace base {

// Examples: "a/b/" gives "a", "/a" and "//" give "/", and "a" or "" gives ".". Repeated separators
// before the last element are skipped.
std::string DirName(std::string_view path) {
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
  // Everything before the last element is separators, so the root is returned as its first
  // separator.
  if (dirEnd == 0) return std::string(1, path[0]);
  return std::string(path.substr(0, dirEnd));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty `dir` yields the bare name.
  if (!out.empty() && !IsPathSeparator(out.back())) out += kPathSeparator;
  out += name;
  return out;
}

// Creates parents first by recursion. An existing non-directory fails with an error wrapping
// ErrNotDir, and the recursion stops at ".", at the root, or where DirName no longer shortens the
// path.
Status FileSystem::MakeDirAll(const std::string& dir, unsigned mode) {
  if (auto info = Stat(dir); info) {
    if (info->type == FileType::kDirectory) return {};
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && !(parent.size() == 1 && IsPathSeparator(parent[0]))) {
    if (auto s = MakeDirAll(parent, mode); !s) return s;
  }
  if (auto made = MakeDir(dir, mode); !made) {
    // Someone else may have made it in the meantime.
    if (auto info = Stat(dir); info && info->type == FileType::kDirectory) return {};
    return made;
  }
  return {};
}

namespace {

// The file is closed only after a successful append, and there is no sync. Any failure after
// creation removes the file, and an error from that removal is dropped.
Status writeAll(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                CreateMode how) {
  auto file = fs.NewWritableFile(path, mode, how);
  if (!file) return Fail(file.error());
  const std::string_view pieces[] = {data};
  Status st = (*file)->Append(pieces);
  if (st) st = (*file)->Close();
  if (!st) {
    // Drops the file, which closes any descriptor still open, before its name is removed.
    file->reset();
    (void)fs.RemoveFile(path);  // a half-written file is worth nothing
  }
  return st;
}

}  // namespace

Status FileSystem::WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  return writeAll(*this, path, data, mode, CreateMode::kExclusive);
}

Status FileSystem::WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return writeAll(*this, path, data, mode, CreateMode::kReplace);
}

bool FileSystem::IsDir(const std::string& path) {
  auto info = Stat(path);
  return info && info->type == FileType::kDirectory;
}

}  // namespace base
