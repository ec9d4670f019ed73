// Lexical path cleaning and symbolic-link resolution for the licenses directory.
#include "cli/serve_paths.hpp"

#include <cerrno>
#include <vector>

#include "base/file.hpp"

namespace cli {

namespace {

// Index of the last slash of `dest` at or after `volLen`, or volLen - 1 when none.
long lastSlash(const std::string& dest, size_t volLen) {
  long r = static_cast<long>(dest.size()) - 1;
  for (; r >= static_cast<long>(volLen); --r) {
    if (base::IsPathSeparator(dest[static_cast<size_t>(r)])) break;
  }
  return r;
}

// Length of the volume that starts `path` and is never looked up: the root "/", or on
// Windows a drive with its root ("C:\\") or without it ("C:", the drive's current
// folder). A bare drive is a device name, not a folder entry that could be a link.
size_t volumeLength(std::string_view path) {
  if (base::kPathSeparator == '\\' && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return path.size() >= 3 && base::IsPathSeparator(path[2]) ? 3 : 2;
  }
  return !path.empty() && base::IsPathSeparator(path[0]) ? 1 : 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t volLen = volumeLength(path);
  std::string vol(path.substr(0, volLen));
  const bool rooted = volLen > 0 && base::IsPathSeparator(vol.back());
  if (rooted) vol.back() = base::kPathSeparator;
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = volLen;
  while (i < path.size()) {
    while (i < path.size() && base::IsPathSeparator(path[i]))
      ++i;
    size_t end = i;
    while (end < path.size() && !base::IsPathSeparator(path[end]))
      ++end;
    std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = vol;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += base::kPathSeparator;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty()) p += base::kPathSeparator;
  p += name;
  return cleanPath(p);
}

base::Result<std::string> evalSymlinks(std::string_view input) {
  // Walks the path one component at a time; a link found on the way is replaced by
  // its target followed by whatever of the path is still unread.
  std::string path(input);
  size_t volLen = volumeLength(path);
  std::string vol = path.substr(0, volLen);
  std::string dest = vol;
  int linksWalked = 0;
  for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && base::IsPathSeparator(path[start]))
      ++start;
    end = start;
    while (end < path.size() && !base::IsPathSeparator(path[end]))
      ++end;
    if (end == start) break;
    const std::string part = path.substr(start, end - start);
    if (part == ".") continue;
    if (part == "..") {
      // Back up one component, unless there is no slash to back up to or the last
      // component is a ".." that had to be kept.
      long r = lastSlash(dest, volLen);
      if (r < static_cast<long>(volLen) ||
          std::string_view(dest).substr(static_cast<size_t>(r) + 1) == "..") {
        if (dest.size() > volLen) dest += base::kPathSeparator;
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (dest.size() > volLen && !base::IsPathSeparator(dest.back())) dest += base::kPathSeparator;
    dest += part;

    auto st = base::FileSystem::Default()->Lstat(dest);
    if (!st) return std::unexpected(st.error());
    if (st->type != base::FileType::kSymlink) {
      if (st->type != base::FileType::kDirectory && end < path.size()) {
        return base::Fail("not a directory");
      }
      continue;
    }
    if (++linksWalked > 255) return base::Fail("too many links");
    auto target = base::FileSystem::Default()->ReadLink(dest);
    if (!target) return std::unexpected(target.error());
    const std::string link = std::move(*target);
    path = link + path.substr(end);
    if (base::IsAbsolutePath(link)) {
      // Walk the absolute target from its root (on Windows, its drive's root).
      volLen = volumeLength(link);
      vol = link.substr(0, volLen);
      dest = vol;
      end = volLen;
    } else {
      // A relative target replaces the link's own component.
      long r = lastSlash(dest, volLen);
      if (r < static_cast<long>(volLen)) {
        dest = vol;
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      end = 0;
    }
  }
  return cleanPath(dest);
}

std::string portOf(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  return std::string(addr.substr(colon + 1));
}

}  // namespace cli
