#include "base/memory.hpp"

#include <malloc.h>

namespace base {

void ReleaseFreeMemory() {
  // Decommits what the C runtime's heap holds free.
  _heapmin();
}

}  // namespace base
