/*
 * Answers on POSIX systems through isatty on the standard error descriptor.
 */
#include <unistd.h>

#include "cli/terminal.hpp"

namespace cli {

bool stderrIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

}  // namespace cli
