// Double-quoted text with backslash escapes, as used in messages ("%q").
#pragma once

#include <string>
#include <string_view>

namespace base {

// Quotes `s`: double quotes and backslashes escaped, control characters as \n, \t,
// \xNN and the like, invalid UTF-8 bytes as \xNN; printable characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace base
