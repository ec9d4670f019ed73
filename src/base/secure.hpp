// Secrets and randomness: a constant-time comparison, and the platform's
// cryptographically secure random source (one source file per platform).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace base {

// True when both texts are equal; the time taken depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Fills `out` with `n` bytes from the platform's cryptographically secure source.
Status RandomBytes(void* out, std::size_t n);

}  // namespace base
