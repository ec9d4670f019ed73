// Errno-based errors and the identities of file-system failures, shared by every module
// that touches the file system.
#include "base/error.hpp"
#include "base/strings.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace base {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");
const Error ErrNoSpace = Error::New("no space left on device");
const Error ErrNotDir = Error::New("not a directory");
const Error ErrIsDir = Error::New("is a directory");
const Error ErrIO = Error::New("input/output error");

namespace {

// errno values and the identity each stands for.
const std::pair<int, const Error*> kErrnoIdentities[] = {
    {ENOENT, &ErrNotExist},  {EEXIST, &ErrExist},     {EACCES, &ErrPermission},
    {EPERM, &ErrPermission}, {EROFS, &ErrPermission}, {ENOSPC, &ErrNoSpace},
#ifdef EDQUOT
    {EDQUOT, &ErrNoSpace},
#endif
    {ENOTDIR, &ErrNotDir},   {EISDIR, &ErrIsDir},     {EIO, &ErrIO},
};

}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += LowerFirst(std::strerror(err));
  for (const auto& [code, identity] : kErrnoIdentities) {
    if (code == err) return Error::Wrap(std::move(text), *identity);
  }
  return Error::New(std::move(text));
}

int ErrnoFor(const Error& identity) {
  // The first errno listed for an identity is its usual one.
  for (const auto& [code, id] : kErrnoIdentities) {
    if (Is(identity, *id)) return code;
  }
  return EIO;
}

}  // namespace base
