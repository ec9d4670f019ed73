// Small file-system steps shared by the lease file and the PID lock file, with errors
// in the "op path: reason" form.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace store::fsutil {

// The directory part of `path` ("." when it has none).
std::string DirName(std::string_view path);
// Creates `dir` and any missing parents with mode `mode`; an existing directory is fine.
base::Status MkdirAll(const std::string& dir, unsigned mode);

// Writes `data` to `path`, creating it with `mode` or truncating it.
base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode);
// The same for text given in pieces, written in order without joining them first.
base::Status WriteFilePieces(const std::string& path, std::span<const std::string_view> pieces,
                             unsigned mode);

}  // namespace store::fsutil
