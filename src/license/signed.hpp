// Vendor-signed license files: the envelope around a license, its checks against the
// vendor's public keys and the server it is bound to, and the signing itself.
//
// {"format":"calvorent-license/2","alg":"ES256","kid":"<vendor key ID>",
//  "payload":"<base64url of the license JSON>","signature":"<base64url of r||s>"}
// The signature covers "calvorent-license/2." followed by the payload text as it
// stands in the file. Only the decoded payload is trusted; the license in it may
// carry "servers": [server key IDs] to bind it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "crypto/es256.hpp"
#include "license/license.hpp"

namespace license {

inline constexpr std::string_view kSignedFormat = "calvorent-license/2";
inline constexpr std::string_view kSignedAlg = "ES256";

// Why a file is refused when verification is on; the names are the metric labels.
enum class Rejection { Unsigned, Malformed, UnknownKey, BadSignature, NotBound };
inline constexpr Rejection kAllRejections[] = {Rejection::Unsigned, Rejection::Malformed,
                                               Rejection::UnknownKey, Rejection::BadSignature,
                                               Rejection::NotBound};
std::string_view RejectionName(Rejection r);

struct Refusal {
  Rejection reason;
  std::string error;  // names what is wrong, never the payload
};

struct OpenedLicense {
  std::string payload;               // the decoded license JSON text
  std::string kid;                   // the vendor key that signed it
  std::vector<std::string> servers;  // empty when unbound
  bool bound = false;                // the payload carries "servers"
};

// Checks the envelope and its signature against `vendorKeys` and returns the payload.
// When `serverKid` is not empty, a bound license must name it.
std::expected<OpenedLicense, Refusal> OpenSignedLicense(
    std::string_view fileText, std::span<const crypto::PublicKey> vendorKeys,
    std::string_view serverKid);

// A signed license file that passed its checks: the license and the file as stored.
struct SignedFile {
  LicensePtr license;
  std::string text;
};
// Why a signed file did not load: refused by its checks (`reason` set), or unreadable,
// or its payload is no valid license.
struct SignedLoadError {
  std::optional<Rejection> reason;
  base::Error err;
};
std::expected<SignedFile, SignedLoadError> LoadSignedLicense(
    const std::string& path, std::span<const crypto::PublicKey> vendorKeys,
    std::string_view serverKid, base::FileSystem& fs = *base::FileSystem::Default());

// True for a well-formed key ID: 16 lowercase hex digits.
bool IsKeyID(std::string_view kid);

// Signs an unsigned license text (which must pass the load rules). With `servers`,
// the payload's "servers" member is set to them; without, the text is signed as it is.
// Returns the envelope text with a final newline.
base::Result<std::string> SignLicense(const crypto::PrivateKey& key, std::string_view licenseText,
                                      std::span<const std::string> servers);

}  // namespace license
