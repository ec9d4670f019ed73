// HMAC-SHA-256 through OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "usage/keyed_hash.hpp"

#include "base/strings.hpp"

namespace usage {

// A buffer sized for the largest digest; for SHA-256 HMAC fills 32 bytes and sets len to 32, so
// base::Hex yields 64 digits.
std::optional<std::string> KeyedHash(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null return from HMAC means failure and gives nothing rather than a partial hash.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return std::nullopt;
  }
  return base::Hex(mac, len);
}

}  // namespace usage
