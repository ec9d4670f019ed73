// File-system steps on Windows through the wide-character system calls, with the
// system's error texts.
#include <windows.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/win_error.hpp"

namespace base {

namespace {

// Paths are UTF-8 in this program; a path that cannot be converted fails like a
// system call would.
std::expected<std::wstring, Error> widePath(std::string_view op, const std::string& path) {
  auto w = Widen(path);
  if (!w) return std::unexpected(WinError(op, path, ERROR_INVALID_NAME));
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

}  // namespace

std::expected<std::string, FileError> ReadWholeFile(const std::string& path) {
  auto wpath = widePath("open", path);
  if (!wpath) return std::unexpected(FileError{wpath.error(), false});
  HANDLE h = CreateFileW(wpath->c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return std::unexpected(FileError{WinError("open", path, code), isNotExist(code)});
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
      return std::unexpected(FileError{WinError("read", path, code), false});
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status WriteWholeFile(const std::string& path, std::string_view data, unsigned) {
  auto wpath = widePath("open", path);
  if (!wpath) return Fail(wpath.error());
  HANDLE h = CreateFileW(wpath->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  if (DWORD code = writeAll(h, data); code != 0) {
    CloseHandle(h);
    return Fail(WinError("write", path, code));
  }
  if (!CloseHandle(h)) return Fail(WinError("close", path, GetLastError()));
  return {};
}

Status WriteFilePieces(const std::string& path, std::span<const std::string_view> pieces,
                       unsigned) {
  auto wpath = widePath("open", path);
  if (!wpath) return Fail(wpath.error());
  HANDLE h = CreateFileW(wpath->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path, GetLastError()));
  for (std::string_view data : pieces) {
    if (DWORD code = writeAll(h, data); code != 0) {
      CloseHandle(h);
      return Fail(WinError("write", path, code));
    }
  }
  if (!CloseHandle(h)) return Fail(WinError("close", path, GetLastError()));
  return {};
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  auto wfrom = widePath("rename", from);
  if (!wfrom) return Fail(wfrom.error());
  auto wto = widePath("rename", to);
  if (!wto) return Fail(wto.error());
  // Unlike the C library's rename, this replaces an existing target in one step.
  if (!MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(WinError("rename", from + " " + to, GetLastError()));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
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

Result<PathInfo> StatPath(const std::string& path) {
  auto wpath = widePath("stat", path);
  if (!wpath) return Fail(wpath.error());
  DWORD attrs = GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (isNotExist(code)) return PathInfo{};
    return Fail(WinError("stat", path, code));
  }
  return PathInfo{true, (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

Status MakeDir(const std::string& dir, unsigned) {
  auto wdir = widePath("mkdir", dir);
  if (!wdir) return Fail(wdir.error());
  if (!CreateDirectoryW(wdir->c_str(), nullptr)) {
    return Fail(WinError("mkdir", dir, GetLastError()));
  }
  return {};
}

std::expected<void, CreateError> CreateExclusive(const std::string& path, std::string_view data,
                                                 unsigned) {
  auto wpath = widePath("open", path);
  if (!wpath) return std::unexpected(CreateError{wpath.error(), false, false});
  // CREATE_NEW fails when any file of that name exists: the exclusive creation.
  HANDLE h = CreateFileW(wpath->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    return std::unexpected(CreateError{WinError("open", path, code),
                                       code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS,
                                       false});
  }
  if (DWORD code = writeAll(h, data); code != 0) {
    CloseHandle(h);
    DeleteFileW(wpath->c_str());
    return std::unexpected(CreateError{WinError("write", path, code), false, true});
  }
  CloseHandle(h);
  return {};
}

std::expected<void, FileError> RemoveFile(const std::string& path) {
  auto wpath = widePath("remove", path);
  if (!wpath) return std::unexpected(FileError{wpath.error(), false});
  if (!DeleteFileW(wpath->c_str())) {
    DWORD code = GetLastError();
    return std::unexpected(FileError{WinError("remove", path, code), isNotExist(code)});
  }
  return {};
}

Result<int64_t> ModTimeNanos(const std::string& path) {
  auto wpath = widePath("stat", path);
  if (!wpath) return Fail(wpath.error());
  // Opening the file follows a link to its target, as stat does.
  HANDLE h = CreateFileW(wpath->c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("stat", path, GetLastError()));
  FILETIME ft{};
  BOOL ok = GetFileTime(h, nullptr, nullptr, &ft);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail(WinError("stat", path, code));
  // 100-nanosecond ticks since 1601-01-01.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  return (ticks - kEpochDiff) * 100;
}

Result<LinkInfo> Lstat(const std::string& path) {
  auto wpath = widePath("lstat", path);
  if (!wpath) return Fail(wpath.error());
  DWORD attrs = GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(WinError("lstat", path, GetLastError()));
  bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return LinkInfo{link, !link && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

Result<std::string> ReadLink(const std::string& path) {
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

bool IsAbsolutePath(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && IsPathSeparator(path[2])) return true;
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

}  // namespace base
