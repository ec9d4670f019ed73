// Path helpers of the serve command: lexical cleaning and the resolution of symbolic
// links that keeps a relative path relative.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cli {

// The shortest lexically equal path: repeated slashes, "." and inner ".." removed,
// ".." at the start of a rooted path dropped; the empty path becomes ".".
std::string cleanPath(std::string_view path);
// `dir` and `name` joined by a slash and cleaned.
std::string joinPath(std::string_view dir, std::string_view name);
// `path` with every symbolic link resolved, cleaned. A relative path stays relative
// (to the working directory) unless a link leads to an absolute target.
base::Result<std::string> evalSymlinks(std::string_view path);
// The port part of a listen address: the text after the last colon, or all of it.
std::string portOf(std::string_view addr);

}  // namespace cli
