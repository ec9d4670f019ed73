/*
 * Builds, splits and checks ES256 compact tokens on top of PrivateKey::Sign and PublicKey::Verify.
 * JwsSign encodes header and payload, joins them with a dot, signs that text and appends the
 * encoded signature. JwsParse splits a token at its two dots and decodes each part. JwsVerify runs
 * JwsParse first, then checks the signature over the exact signing text the token carried.
 */
#include "crypto/jws.hpp"

#include "crypto/base64url.hpp"

namespace crypto {

base::Result<std::string> JwsSign(const PrivateKey& key, std::string_view headerJson,
                                  std::string_view payloadJson) {
  std::string token = Base64UrlEncode(headerJson);
  token += '.';
  token += Base64UrlEncode(payloadJson);
  // The signature covers the base64url text of both parts and their dot, not the JSON itself.
  auto sig = key.Sign(token);
  if (!sig) return std::unexpected(sig.error());
  token += '.';
  token += Base64UrlEncode(*sig);
  return token;
}

base::Result<JwsParts> JwsParse(std::string_view token) {
  std::size_t first = token.find('.');
  // Example: "a.b.c" gives first 1 and second 3; "a.b" leaves second at npos and "a.b.c.d" has a
  // third dot, so both are rejected.
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Fail("token: not three dot-separated parts");
  }
  JwsParts parts;
  auto header = Base64UrlDecode(token.substr(0, first));
  if (!header) return base::Fail(base::Error::Prefix("token header", header.error()));
  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return base::Fail(base::Error::Prefix("token payload", payload.error()));
  auto sig = Base64UrlDecode(token.substr(second + 1));
  if (!sig) return base::Fail(base::Error::Prefix("token signature", sig.error()));
  if (sig->size() != kSignatureSize) return base::Fail("token signature: not 64 bytes");
  parts.header = std::move(*header);
  parts.payload = std::move(*payload);
  parts.signature = std::move(*sig);
  // Kept as the raw encoded text from the token, so verification covers the bytes as sent rather
  // than a re-encoding.
  parts.signingInput = std::string(token.substr(0, second));
  return parts;
}

base::Result<JwsParts> JwsVerify(const PublicKey& key, std::string_view token) {
  auto parts = JwsParse(token);
  // A parse error is returned as it stands.
  if (!parts) return parts;
  if (!key.Verify(parts->signingInput, parts->signature)) {
    return base::Fail("token: signature does not verify");
  }
  return parts;
}

}  // namespace crypto
