/*
 * Answers on Windows through _isatty on the descriptor behind stderr.
 */
#include <io.h>

#include <cstdio>

#include "cli/terminal.hpp"

namespace cli {

bool stderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

}  // namespace cli
