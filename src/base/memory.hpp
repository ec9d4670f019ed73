// Handing memory that the allocator keeps free back to the system (one source file per
// platform).
#pragma once

namespace base {

// Returns the free memory that the allocator still holds to the system, so that the
// peak of a burst of large replies does not stay resident. Costs about as much as a
// walk over the free blocks; call it after large work, not per small request.
void ReleaseFreeMemory();

}  // namespace base
