// The secure random source on POSIX: OpenSSL's generator, seeded by the kernel.
#include <openssl/rand.h>

#include <climits>

#include "base/secure.hpp"

namespace base {

Status RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return Fail("read random bytes: random source failed");
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return {};
}

}  // namespace base
