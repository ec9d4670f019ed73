/*
 * Returns the POSIX process ID from getpid, widened to 64 bits.
 */
#include <unistd.h>

#include "client/process_id.hpp"

namespace client {

uint64_t ProcessID() {
  return static_cast<uint64_t>(getpid());
}

}  // namespace client
