// The system's words for file-system failures, as its own calls report them.
#pragma once

#include <string>

#include "base/error.hpp"
#ifdef _WIN32
#include <windows.h>

#include "base/win_error.hpp"
#endif

namespace storetest {

// The words for a failure of one identity (ErrNoSpace, ...).
inline std::string systemWords(const base::Error& identity) {
#ifdef _WIN32
  return base::WinErrorText(base::WinCodeFor(identity));
#else
  if (Is(identity, base::ErrNoSpace)) return "no space left on device";
  if (Is(identity, base::ErrPermission)) return "permission denied";
  if (Is(identity, base::ErrIO)) return "input/output error";
  if (Is(identity, base::ErrNotExist)) return "no such file or directory";
  return "(no words listed for " + identity.text() + ")";
#endif
}

// The words for listing a directory that does not exist.
inline std::string missingDirectoryWords() {
#ifdef _WIN32
  return base::WinErrorText(ERROR_PATH_NOT_FOUND);
#else
  return "no such file or directory";
#endif
}

}  // namespace storetest
