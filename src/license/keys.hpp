// Key files: the vendor's public keys (given on the command line or built in), private
// key files (mode 0600, never replaced by accident) and the server's own identity key
// in the licenses directory.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/es256.hpp"

namespace license {

// The server's key pair, kept in the licenses directory. Loading, reloading, purging and
// the watcher pass over it (it has no .lic suffix), and it is never served or logged.
inline constexpr std::string_view kServerKeyFile = ".server-key";

// A public key file; errors name the file and what is wrong with it.
base::Result<crypto::PublicKey> LoadPublicKeyFile(const std::string& path);
// A private key file, which only its owner may read (on systems with permission bits).
base::Result<crypto::PrivateKey> LoadPrivateKeyFile(const std::string& path);
// Writes `key` to a new file of mode 0600; an existing file is never overwritten.
base::Status CreatePrivateKeyFile(const std::string& path, const crypto::PrivateKey& key);

// The vendor public keys compiled into this build (PEM texts; none in most builds).
std::span<const std::string_view> BuiltInVendorKeyPems();
// Those keys decoded.
base::Result<std::vector<crypto::PublicKey>> BuiltInVendorKeys();

std::string ServerKeyPath(const std::string& licensesDir);
// The server key of `licensesDir`, made when there is none and `create` is set. A key
// file that exists but cannot be read or decoded is an error, never replaced.
base::Result<crypto::PrivateKey> LoadServerKey(const std::string& licensesDir, bool create);
// A fresh server key in place of the old one (whose bound licenses stop loading).
base::Result<crypto::PrivateKey> ReplaceServerKey(const std::string& licensesDir);

}  // namespace license
