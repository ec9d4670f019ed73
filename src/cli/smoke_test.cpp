// The smoke test command (not built yet).
#include <iostream>

#include "cli/commands.hpp"

namespace cli {

int cmdTest(const Args&) {
  std::cerr << "test: not implemented yet\n";
  return 1;
}

}  // namespace cli
