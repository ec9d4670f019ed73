#include "cli/admin_key.hpp"

namespace cli {

// Windows grants access through the file's access control list, not permission bits;
// the check is left to that list and no warning is given.
bool readableByOthers(const std::string&) {
  return false;
}

}  // namespace cli
