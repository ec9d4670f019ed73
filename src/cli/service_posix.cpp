// The service command outside Windows: systemd runs the server through its unit instead.
#include <iostream>

#include "cli/commands.hpp"

namespace cli {

int cmdService(const Args&) {
  std::cerr << "Error: the service command is only available on Windows\n";
  return 1;
}

}  // namespace cli
