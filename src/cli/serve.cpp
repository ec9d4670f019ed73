// The serve command (not built yet).
#include <iostream>

#include "cli/commands.hpp"

namespace cli {

int cmdServe(const Args&) {
  std::cerr << "serve: not implemented yet\n";
  return 1;
}

}  // namespace cli
