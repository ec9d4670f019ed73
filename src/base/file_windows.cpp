// File-system steps on Windows through the wide-character system calls, with the
// system's error texts.
#include <windows.h>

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
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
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
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return Fail(WinError("write", path, code));
    }
    off += n;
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

}  // namespace base
