// Whether an output of the command-line client is a terminal. One header, one source
// file per platform.
#pragma once

namespace cli {

// True when standard error is a terminal (not a pipe or file).
bool stderrIsTerminal();

}  // namespace cli
