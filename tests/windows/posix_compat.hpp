// Windows test build only (force-included into the unit tests): the few POSIX calls
// that the shared unit tests use for their fixtures, in their Windows forms.
#pragma once

#include <direct.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <random>

// A fresh directory from a template ending in XXXXXX.
inline char* mkdtemp(char* tmpl) {
  size_t len = std::strlen(tmpl);
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = len - 6; i < len; ++i)
      tmpl[i] = chars[rd() % (sizeof chars - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}

inline void tzset() {
  _tzset();
}

// Permission bits do not keep a Windows user from reading a file; tests that rely on
// them skip as they do for root.
inline unsigned geteuid() {
  return 0;
}
