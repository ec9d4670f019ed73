// The keyed hash that stands in for user names and machine IDs in a log that must not
// keep them: HMAC-SHA-256 from the platform's cryptography (one file per platform).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace usage {

// HMAC-SHA-256 of `data` under `key`, as 64 lower-case hexadecimal digits; nothing when
// the platform's cryptography fails.
std::optional<std::string> KeyedHash(std::string_view key, std::string_view data);

}  // namespace usage
