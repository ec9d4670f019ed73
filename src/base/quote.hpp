// Double-quoted text with backslash escapes, as used in messages ("%q").
#pragma once

#include <string>
#include <string_view>

namespace base {

// Quotes `s`: double quotes and backslashes escaped, control characters as \n, \t,
// \xNN and the like, invalid UTF-8 bytes as \xNN, every other character that is not
// printable (format characters, separators and spaces other than U+0020, private use,
// unassigned code points) as \uNNNN or \UNNNNNNNN; printable characters (letters,
// marks, numbers, punctuation, symbols and the ASCII space) stay as they are.
std::string Quote(std::string_view s);

// `s` made safe to show on a terminal: the characters that steer one (C0 controls other
// than line end and tab, DEL, C1 controls) in the escapes of Quote (\x1b, \r, \u009b),
// bytes of invalid UTF-8 as \xNN; everything else as it is, without quotes.
std::string EscapeControls(std::string_view s);

}  // namespace base
