// Windows only: system error codes as this program's error texts, and the UTF-8 to
// UTF-16 conversion that every wide-character system call needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// The system's message for a Windows error code, first letter lower-cased and the
// final period and line end dropped ("the system cannot find the file specified").
std::string WinErrorText(uint32_t code);
// "op path: reason" for a Windows error code, wrapping the identity of error.hpp that
// the code stands for.
Error WinError(std::string_view op, std::string_view path, uint32_t code);
// The Windows error code that stands for an identity (ERROR_IO_DEVICE for none of them).
uint32_t WinCodeFor(const Error& identity);
// UTF-8 to UTF-16; fails on invalid UTF-8 and, when `rejectNul`, on a NUL character.
Result<std::wstring> Widen(std::string_view utf8, bool rejectNul = true);
// UTF-16 to UTF-8 (invalid sequences become U+FFFD).
std::string Narrow(std::wstring_view wide);

}  // namespace base
