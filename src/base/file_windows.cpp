// The file system on Windows through the wide-character system calls, with the
// system's error texts.
#include <windows.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/win_error.hpp"

namespace base {

namespace {

// Paths are UTF-8 in this program; a path that cannot be converted fails like a
// system call would.
Result<std::wstring> widePath(std::string_view op, const std::string& path) {
  auto w = Widen(path);
  if (!w) return Fail(WinError(op, path, ERROR_INVALID_NAME));
  return std::move(*w);
}

bool isNotExist(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Writes all of `data` to `h`; 0 or the code of the failed write.
DWORD writeAll(HANDLE h, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return GetLastError();
    off += n;
  }
  return 0;
}

int64_t unixNanos(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  return (ticks - kEpochDiff) * 100;
}

class WindowsWritableFile final : public WritableFile {
 public:
  WindowsWritableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsWritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  Status Append(std::span<const std::string_view> pieces) override {
    for (std::string_view data : pieces) {
      if (DWORD code = writeAll(h_, data); code != 0) return Fail(WinError("write", path_, code));
    }
    return {};
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) return Fail(WinError("sync", path_, GetLastError()));
    return {};
  }

  Status Close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return Fail(WinError("close", path_, GetLastError()));
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

// The entry behind `path`, a link followed, through an open handle.
Result<FileInfo> statFollowing(const std::string& path) {
  auto wpath = widePath("stat", path);
  if (!wpath) return Fail(wpath.error());
  HANDLE h = CreateFileW(wpath->c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bhi{};
  BOOL ok = GetFileInformationByHandle(h, &bhi);
  DWORD code = GetLastError();
  DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!ok) return Fail(WinError("stat", path, code));
  FileInfo info;
  if ((bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::kDirectory;
  } else if (type == FILE_TYPE_DISK) {
    info.type = FileType::kRegular;
  }
  info.modTimeNanos = unixNanos(bhi.ftLastWriteTime);
  return info;
}

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path, ReadMode mode) override {
    auto wpath = widePath("open", path);
    if (!wpath) return Fail(wpath.error());
    HANDLE h = CreateFileW(wpath->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
    if (mode == ReadMode::kRegularOnly && GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      return Fail("read " + path + ": not a regular file");
    }
    std::string data;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0) {
      data.reserve(static_cast<size_t>(size.QuadPart));
    }
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        DWORD code = GetLastError();
        CloseHandle(h);
        // Reading a directory handle fails this way.
        return Fail(WinError("read", path, code));
      }
      if (n == 0) break;
      data.append(buf, n);
    }
    CloseHandle(h);
    return data;
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned,
                                                        CreateMode how) override {
    auto wpath = widePath("open", path);
    if (!wpath) return Fail(wpath.error());
    if (how == CreateMode::kReplace && !DeleteFileW(wpath->c_str())) {
      DWORD code = GetLastError();
      // Whatever stands there and cannot go keeps the file from being opened.
      if (!isNotExist(code)) return Fail(WinError("open", path, code));
    }
    // CREATE_NEW fails when any entry of that name exists, a link included, and the
    // reparse-point flag keeps a link from being followed.
    HANDLE h =
        CreateFileW(wpath->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
    return std::unique_ptr<WritableFile>(new WindowsWritableFile(h, path));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    auto wfrom = widePath("rename", from);
    if (!wfrom) return Fail(wfrom.error());
    auto wto = widePath("rename", to);
    if (!wto) return Fail(wto.error());
    // Unlike the C library's rename, this replaces an existing target in one step; the
    // write-through flag returns only once the move is on the disk.
    if (!MoveFileExW(wfrom->c_str(), wto->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Fail(WinError("rename", from + " " + to, GetLastError()));
    }
    return {};
  }

  Status RemoveFile(const std::string& path) override {
    auto wpath = widePath("remove", path);
    if (!wpath) return Fail(wpath.error());
    if (!DeleteFileW(wpath->c_str())) return Fail(WinError("remove", path, GetLastError()));
    return {};
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    auto wdir = widePath("open", dir);
    if (!wdir) return Fail(wdir.error());
    std::wstring pattern = *wdir;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd{};
    HANDLE h =
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // An empty directory still lists "." and ".."; this code means it exists and is empty.
      if (code == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
      return Fail(WinError("open", dir, code));
    }
    std::vector<DirEntry> entries;
    do {
      std::string name = Narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      // A directory link (reparse point) is reported as a link, not as a directory.
      bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                   (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      entries.push_back({std::move(name), isDir});
    } while (FindNextFileW(h, &fd));
    DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return Fail(WinError("readdirent", dir, code));
    return entries;
  }

  Result<FileInfo> Stat(const std::string& path) override { return statFollowing(path); }

  Result<FileInfo> Lstat(const std::string& path) override {
    auto wpath = widePath("lstat", path);
    if (!wpath) return Fail(wpath.error());
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wpath->c_str(), GetFileExInfoStandard, &data)) {
      return Fail(WinError("lstat", path, GetLastError()));
    }
    FileInfo info;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      info.type = FileType::kSymlink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      info.type = FileType::kDirectory;
    } else {
      info.type = FileType::kRegular;
    }
    info.modTimeNanos = unixNanos(data.ftLastWriteTime);
    return info;
  }

  Result<std::string> ReadLink(const std::string& path) override {
    auto wpath = widePath("readlink", path);
    if (!wpath) return Fail(wpath.error());
    // The final path of what the link leads to, absolute.
    HANDLE h = CreateFileW(wpath->c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(WinError("readlink", path, GetLastError()));
    std::wstring buf(512, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
      buf.resize(n + 1);
      n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED);
    }
    DWORD code = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return Fail(WinError("readlink", path, code));
    buf.resize(n);
    std::string out = Narrow(buf);
    // "\\?\C:\x" is "C:\x"; "\\?\UNC\server\x" is "\\server\x".
    if (out.rfind("\\\\?\\UNC\\", 0) == 0) {
      out = "\\\\" + out.substr(8);
    } else if (out.rfind("\\\\?\\", 0) == 0) {
      out = out.substr(4);
    }
    return out;
  }

  Status MakeDir(const std::string& dir, unsigned) override {
    auto wdir = widePath("mkdir", dir);
    if (!wdir) return Fail(wdir.error());
    if (!CreateDirectoryW(wdir->c_str(), nullptr)) {
      return Fail(WinError("mkdir", dir, GetLastError()));
    }
    return {};
  }

  Status SetMode(const std::string&, unsigned) override { return {}; }

  Status SyncDir(const std::string& dir) override {
    auto wdir = widePath("sync", dir);
    if (!wdir) return Fail(wdir.error());
    // A directory opens for flushing only with write access; where the system refuses
    // that, the write-through rename has already put the entry on the disk.
    HANDLE h = CreateFileW(wdir->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_ACCESS_DENIED) return {};
      return Fail(WinError("sync", dir, code));
    }
    BOOL ok = FlushFileBuffers(h);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok && code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_FUNCTION &&
        code != ERROR_INVALID_HANDLE) {
      return Fail(WinError("sync", dir, code));
    }
    return {};
  }
};

}  // namespace

FileSystem* FileSystem::Default() {
  // Never destroyed: threads may still touch files while the process ends.
  static auto* fs = new WindowsFileSystem;
  return fs;
}

Error PlatformError(std::string_view op, std::string_view path, const Error& identity) {
  return WinError(op, path, WinCodeFor(identity));
}

bool IsAbsolutePath(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && IsPathSeparator(path[2])) return true;
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

}  // namespace base
