// Processes on Windows: a process is alive while a handle with the limited query right
// can be opened and its exit code still reads STILL_ACTIVE; a process created after the
// moment asked about carries a reused ID.
#include <windows.h>

#include "store/process.hpp"

namespace store {

namespace {
constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kStillActive = 259;                 // STILL_ACTIVE
// 100-nanosecond steps from 1601-01-01 to the Unix epoch.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;
// A process's creation time and a file's time come from the same clock, but that clock
// may be set back a little between the two; a process created this much later than the
// moment still counts.
constexpr int64_t kClockSlackNanos = 2'000'000'000;

// Whether the process of `h` was created after `nanos` (since the Unix epoch) and the
// slack; false when its times cannot be read.
bool createdAfter(HANDLE h, int64_t nanos) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return false;
  const int64_t ticks =
      (static_cast<int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const int64_t createdNanos = (ticks - kUnixEpochFileTime) * 100;
  return createdNanos > nanos && createdNanos - nanos > kClockSlackNanos;
}
}  // namespace

bool processAlive(long long pid, std::optional<int64_t> writtenAtNanos) {
  if (pid <= 0 || pid > static_cast<long long>(MAXDWORD)) return false;
  HANDLE h = OpenProcess(kQueryLimitedInformation, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(h, &code);
  const bool reused = ok && writtenAtNanos && createdAfter(h, *writtenAtNanos);
  CloseHandle(h);
  return ok && code == kStillActive && !reused;
}

}  // namespace store
