/*
 * Gives the process ID from GetCurrentProcessId, widened to long long.
 */
#include <windows.h>

#include "base/process_id.hpp"

namespace base {

long long CurrentPID() {
  return static_cast<long long>(GetCurrentProcessId());
}

}  // namespace base
