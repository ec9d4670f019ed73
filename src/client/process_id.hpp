// The identifier of the running process, sent as the lease's PID. One source file per
// platform.
#pragma once

#include <cstdint>

namespace client {

uint64_t ProcessID();

}  // namespace client
