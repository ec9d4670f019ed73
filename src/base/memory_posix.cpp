#include "base/memory.hpp"

#include <malloc.h>

namespace base {

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  // glibc keeps freed blocks of every thread's arena; trimming gives their pages back.
  malloc_trim(0);
#endif
}

}  // namespace base
