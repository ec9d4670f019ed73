// The file system on POSIX, with errno-based errors.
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

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  }
  info.modTimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

// A descriptor that names the file without opening it for reading or writing: the
// system frees a removed file's storage only once every descriptor of it is closed.
class PosixFileHold final : public FileHold {
 public:
  explicit PosixFileHold(int fd) : fd_(fd) {}
  ~PosixFileHold() override { ::close(fd_); }
  PosixFileHold(const PosixFileHold&) = delete;
  PosixFileHold& operator=(const PosixFileHold&) = delete;

 private:
  int fd_;
};

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(std::span<const std::string_view> pieces) override {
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
      ssize_t n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return Fail(ErrnoError("write", path_, n < 0 ? errno : EIO));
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
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(ErrnoError("sync", path_, errno));
    return {};
  }

  Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path, ReadMode mode) override {
    // A regular-only read opens without waiting for a pipe's writer and then refuses it.
    const int flags = O_RDONLY | O_CLOEXEC | (mode == ReadMode::kRegularOnly ? O_NONBLOCK : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    std::string data;
    struct stat st {};
    bool statted = ::fstat(fd, &st) == 0;
    if (mode == ReadMode::kRegularOnly && statted && !S_ISREG(st.st_mode)) {
      ::close(fd);
      // A directory fails as reading it would.
      if (S_ISDIR(st.st_mode)) return Fail(ErrnoError("read", path, EISDIR));
      return Fail("read " + path + ": not a regular file");
    }
    // Read straight into the string, sized by the file's size (one byte more, so that
    // the end is seen without growing), doubling for a file that grows meanwhile.
    std::size_t want = 65536;
    if (statted && S_ISREG(st.st_mode) && st.st_size > 0) {
      want = static_cast<std::size_t>(st.st_size) + 1;
    }
    std::size_t len = 0;
    int err = 0;
    for (bool end = false; !end && err == 0; want = len * 2) {
      data.resize_and_overwrite(want, [&](char* p, std::size_t n) {
        while (len < n) {
          ssize_t got = ::read(fd, p + len, n - len);
          if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
          }
          if (got == 0) {
            end = true;
            break;
          }
          len += static_cast<std::size_t>(got);
        }
        return len;
      });
    }
    if (err != 0) {
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    ::close(fd);
    return data;
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode,
                                                        CreateMode how) override {
    if (how == CreateMode::kReplace && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // Whatever stands there and cannot go keeps the file from being opened.
      return Fail(ErrnoError("open", path, errno));
    }
    // O_EXCL never follows a link at the name; O_NOFOLLOW says so once more.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    return std::make_unique<PosixWritableFile>(fd, path);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // rename(2) replaces an existing target atomically.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(ErrnoError("rename", from + " " + to, errno));
    }
    return {};
  }

  std::unique_ptr<FileHold> Hold(const std::string& path) override {
    int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixFileHold>(fd);
  }

  Status RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
    return {};
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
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
        isDir = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode);
      }
      entries.push_back({std::move(name), isDir});
    }
    ::closedir(d);
    return entries;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
    return infoOf(st);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
    return infoOf(st);
  }

  Result<std::string> ReadLink(const std::string& path) override {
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

  Status MakeDir(const std::string& dir, unsigned mode) override {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Fail(ErrnoError("mkdir", dir, errno));
    }
    return {};
  }

  Status SetMode(const std::string& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Fail(ErrnoError("chmod", path, errno));
    }
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("sync", dir, errno));
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // A file system that cannot flush a directory on its own has nothing to flush.
    if (err != 0 && err != EINVAL) return Fail(ErrnoError("sync", dir, err));
    return {};
  }
};

}  // namespace

FileSystem* FileSystem::Default() {
  // Never destroyed: threads may still touch files while the process ends.
  static auto* fs = new PosixFileSystem;
  return fs;
}

Error PlatformError(std::string_view op, std::string_view path, const Error& identity) {
  return ErrnoError(op, path, ErrnoFor(identity));
}

bool IsAbsolutePath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

}  // namespace base
