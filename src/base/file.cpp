// Whole-file reading on top of the platform's file steps.
#include "base/file.hpp"

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) {
    const FileError& fe = data.error();
    // Callers tell a missing file by identity, whatever the platform's error text.
    if (fe.notExist && !Is(fe.err, ErrNotExist))
      return Fail(Error::Wrap(fe.err.text(), ErrNotExist));
    return Fail(fe.err);
  }
  return std::move(*data);
}

}  // namespace base
