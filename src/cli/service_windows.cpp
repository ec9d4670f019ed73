// The service command on Windows.
#include <iostream>

#include "cli/commands.hpp"
#include "cli/service_notify.hpp"

namespace cli {

base::Logger serveLogger() {
  return base::Logger();
}

int cmdService(const Args&) {
  std::cerr << "Error: the service command is not available in this build\n";
  return 1;
}

}  // namespace cli
