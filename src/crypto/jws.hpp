// JWS compact serialization with ES256: BASE64URL(header) "." BASE64URL(payload) "."
// BASE64URL(r||s), the signature covering the first two parts as they stand.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/es256.hpp"

namespace crypto {

// Signs `headerJson` and `payloadJson` (taken as given, byte for byte).
base::Result<std::string> JwsSign(const PrivateKey& key, std::string_view headerJson,
                                  std::string_view payloadJson);

struct JwsParts {
  std::string header;        // decoded header JSON text
  std::string payload;       // decoded payload JSON text
  std::string signature;     // 64 raw bytes
  std::string signingInput;  // the first two parts with their dot, as signed
};
// Splits and decodes a compact token; checks its shape only, not the signature.
base::Result<JwsParts> JwsParse(std::string_view token);

// Parses and verifies against `key`; fails when the signature does not hold.
base::Result<JwsParts> JwsVerify(const PublicKey& key, std::string_view token);

}  // namespace crypto
