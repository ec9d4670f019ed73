// Base64 in the two alphabets keys and signatures travel in: the URL-safe one without
// padding (signed licenses, lease tokens) and the standard padded one (PEM bodies).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace crypto {

// URL-safe alphabet, no '=' padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no white space, no stray bits.
base::Result<std::string> Base64UrlDecode(std::string_view text);

// Standard alphabet with '=' padding.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet; line breaks and spaces between groups are ignored.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace crypto
