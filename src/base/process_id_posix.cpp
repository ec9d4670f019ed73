/*
 * Gives the process ID from getpid, widened to long long.
 */
#include <unistd.h>

#include "base/process_id.hpp"

namespace base {

long long CurrentPID() {
  return static_cast<long long>(getpid());
}

}  // namespace base
