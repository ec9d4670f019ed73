// Processes on Windows: a process is alive while a handle with the limited query right
// can be opened and its exit code still reads STILL_ACTIVE.
#include <windows.h>

#include "store/process.hpp"

namespace store {

namespace {
constexpr DWORD kQueryLimitedInformation = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kStillActive = 259;                 // STILL_ACTIVE
}  // namespace

bool processAlive(long long pid) {
  if (pid <= 0 || pid > static_cast<long long>(MAXDWORD)) return false;
  HANDLE h = OpenProcess(kQueryLimitedInformation, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return ok && code == kStillActive;
}

}  // namespace store
