/*
 * Returns the Windows process ID from GetCurrentProcessId, widened to 64 bits.
 */
#include <windows.h>

#include "client/process_id.hpp"

namespace client {

uint64_t ProcessID() {
  return GetCurrentProcessId();
}

}  // namespace client
