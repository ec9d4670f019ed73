// Process facilities that differ per platform; one source file per platform implements them.
#pragma once

namespace store {

// True only while a process with that ID exists and has not exited; never for pid <= 0.
bool processAlive(long long pid);

}  // namespace store
