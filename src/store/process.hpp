// Process facilities that differ per platform; one source file per platform implements them.
#pragma once

#include <cstdint>
#include <optional>

namespace store {

// True only while a process with that ID exists and has not exited; never for pid <= 0.
// With `writtenAtNanos` (when the process is said to have written something, in
// nanoseconds since the Unix epoch), also only when the process was started by then:
// one started later cannot have written it and merely carries a reused ID. Windows
// hands out IDs again at once and records each process's creation time, so the check is
// made there; on POSIX systems the kernel hands IDs out in rising order, a start time is
// only known to the second and moves with clock steps, so it is not made.
bool processAlive(long long pid, std::optional<int64_t> writtenAtNanos = std::nullopt);

}  // namespace store
