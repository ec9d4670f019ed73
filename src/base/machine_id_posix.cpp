// The machine ID on POSIX systems: the system's /etc/machine-id when it can be read
// and is not empty, else the host name.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "base/machine_id.hpp"
#include "base/strings.hpp"

namespace base {

base::Result<std::string> MachineID() {
  if (std::ifstream in("/etc/machine-id"); in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (std::string id(TrimSpace(ss.str())); !id.empty()) return id;
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return Fail(ErrnoError("gethostname", "", errno));
  std::string host = name;
  if (host.empty()) return Fail("host name is empty");
  return host;
}

}  // namespace base
