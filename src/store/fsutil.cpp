// File-system steps with errno-based errors.
#include "store/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace store::fsutil {

std::string DirName(std::string_view path) {
  size_t end = path.size();
  // Trailing separators belong to the last element, not to the directory.
  while (end > 1 && path[end - 1] == '/')
    --end;
  size_t slash = path.rfind('/', end - (end > 0 ? 1 : 0));
  if (end == 0 || slash == std::string_view::npos) return ".";
  size_t dirEnd = slash;
  while (dirEnd > 0 && path[dirEnd - 1] == '/')
    --dirEnd;
  if (dirEnd == 0) return "/";
  return std::string(path.substr(0, dirEnd));
}

base::Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir", dir, err));
  }
  return {};
}

base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string_view pieces[] = {data};
  return WriteFilePieces(path, pieces, mode);
}

base::Status WriteFilePieces(const std::string& path, std::span<const std::string_view> pieces,
                             unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  constexpr size_t kBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;
  std::vector<iovec> iov;
  iov.reserve(std::min(pieces.size(), kBatch));
  size_t next = 0;  // first piece not yet queued
  size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    iov.clear();
    size_t first = next;
    for (size_t i = next; i < pieces.size() && iov.size() < kBatch; ++i) {
      size_t off = i == first ? skip : 0;
      if (pieces[i].size() > off) {
        iov.push_back(iovec{const_cast<char*>(pieces[i].data() + off), pieces[i].size() - off});
      }
    }
    if (iov.empty()) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Fail(base::ErrnoError("write", path, err));
    }
    // Advance past what was written; a short write resumes inside a piece.
    auto left = static_cast<size_t>(n);
    while (next < pieces.size()) {
      size_t avail = pieces[next].size() - skip;
      if (left < avail) {
        skip += left;
        break;
      }
      left -= avail;
      skip = 0;
      ++next;
    }
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return {};
}

}  // namespace store::fsutil
