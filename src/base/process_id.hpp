// The identifier of the running process (one source file per platform); the server's
// lock file and lease records and the client library's leases all name it.
#pragma once

namespace base {

long long CurrentPID();

}  // namespace base
