// The machine ID on POSIX systems: the system's /etc/machine-id when it can be read
// and is not empty, else the host name.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "cli/machine_id.hpp"

namespace cli {

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

base::Result<std::string> MachineID() {
  if (std::ifstream in("/etc/machine-id"); in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (std::string id = trimSpace(ss.str()); !id.empty()) return id;
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return base::Fail(base::ErrnoError("gethostname", "", errno));
  std::string host = name;
  if (host.empty()) return base::Fail("host name is empty");
  return host;
}

}  // namespace cli
