// Whole-file reading with errors in the "op path: reason" form.
#pragma once

#include <string>

#include "base/error.hpp"

namespace base {

// Reads the whole file at `path`. A missing file gives an error for which
// Is(err, ErrNotExist) holds.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
