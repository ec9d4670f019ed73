// Errno-based errors shared by every module that touches the file system.
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace base {

const Error ErrNotExist = Error::New("file does not exist");

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  // System texts start with a capital; errors in this program are lower-case phrases.
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  text += msg;
  if (err == ENOENT) return Error::Wrap(std::move(text), ErrNotExist);
  return Error::New(std::move(text));
}

}  // namespace base
