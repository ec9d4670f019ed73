// The secure random source on Windows: the system-preferred generator of CNG.
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "base/secure.hpp"

namespace base {

Status RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return Fail("read random bytes: BCryptGenRandom failed");
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace base
