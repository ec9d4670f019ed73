// HMAC-SHA-256 through CNG (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include "usage/keyed_hash.hpp"

#include "base/strings.hpp"

namespace usage {

std::optional<std::string> KeyedHash(std::string_view key, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  // The HMAC flag makes every hash opened on this provider keyed; the key itself is given at
  // BCryptCreateHash, and a negative status means failure.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
    return std::nullopt;
  }
  // The SHA-256 digest size, which BCryptFinishHash is asked to fill exactly.
  unsigned char mac[32];
  BCRYPT_HASH_HANDLE h = nullptr;
  // Each step runs only if every earlier one succeeded, so a failure skips the rest yet both
  // handles are still released below.
  bool ok =
      BCryptCreateHash(alg, &h, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                       static_cast<ULONG>(key.size()), 0) >= 0;
  ok = ok && BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                            static_cast<ULONG>(data.size()), 0) >= 0;
  ok = ok && BCryptFinishHash(h, mac, sizeof mac, 0) >= 0;
  // h stays null when creating the hash failed.
  if (h != nullptr) BCryptDestroyHash(h);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return std::nullopt;
  return base::Hex(mac, sizeof mac);
}

}  // namespace usage
