// File-system steps on POSIX with errno-based errors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <vector>

#include "base/file.hpp"

namespace base {

namespace {

// Writes all of `data` to `fd`; 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(FileError{ErrnoError("open", path, err), err == ENOENT});
  }
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(FileError{ErrnoError("read", path, err), false});
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (int err = writeAll(fd, data); err != 0) {
    ::close(fd);
    return Fail(ErrnoError("write", path, err));
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Status WriteFilePieces(const std::string& path, std::span<const std::string_view> pieces,
                       unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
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
      return Fail(ErrnoError("write", path, err));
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
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  // rename(2) replaces an existing target atomically.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError("rename", from + " " + to, errno));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  // Opening and listing fail separately: a plain file opens but cannot be listed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("readdirent", dir, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return Fail(ErrnoError("readdirent", dir, err));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  return entries;
}

Result<PathInfo> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathInfo{};
    return Fail(ErrnoError("stat", path, errno));
  }
  return PathInfo{true, S_ISDIR(st.st_mode)};
}

Status MakeDir(const std::string& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("mkdir", dir, errno));
  }
  return {};
}

std::expected<void, CreateError> CreateExclusive(const std::string& path, std::string_view data,
                                                 unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    int e = errno;
    return std::unexpected(CreateError{ErrnoError("open", path, e), e == EEXIST, false});
  }
  if (int e = writeAll(fd, data); e != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(CreateError{ErrnoError("write", path, e), false, true});
  }
  ::close(fd);  // a close failure is of no consequence here
  return {};
}

std::expected<void, FileError> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    return std::unexpected(FileError{ErrnoError("remove", path, e), e == ENOENT});
  }
  return {};
}

Result<int64_t> ModTimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Result<LinkInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return LinkInfo{S_ISLNK(st.st_mode), S_ISDIR(st.st_mode)};
}

Result<std::string> ReadLink(const std::string& path) {
  std::string link(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return Fail(ErrnoError("readlink", path, errno));
    if (static_cast<size_t>(n) < link.size()) {
      link.resize(static_cast<size_t>(n));
      return link;
    }
    link.resize(link.size() * 2);
  }
}

bool IsAbsolutePath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

}  // namespace base
