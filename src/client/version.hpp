// The client library's version, also sent in its User-Agent.
#pragma once

namespace client {

inline constexpr const char* kVersion = "1.0.0";

}  // namespace client
