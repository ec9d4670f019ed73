/*
 * Uses stat's group and world read bits; a file that cannot be stat'ed counts as not readable.
 */
#include <sys/stat.h>

#include "cli/admin_key.hpp"

namespace cli {

bool readableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace cli
