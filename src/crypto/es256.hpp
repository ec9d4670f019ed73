// ES256: ECDSA over P-256 with SHA-256, through OpenSSL on POSIX and CNG on Windows
// (one source file per platform, es256_posix.cpp and es256_windows.cpp).
//
// Keys are the PEM files `openssl` reads and writes: private keys PKCS#8
// ("PRIVATE KEY"), public keys SubjectPublicKeyInfo ("PUBLIC KEY"). Signatures are the
// raw 64 bytes r||s (the JOSE and CNG form), not DER. Every error names what is wrong
// with the key ("not PEM", "wrong curve ...", "private key where a public key
// belongs", ...); callers add the file name.
//
// This library depends on nothing else in the tree but base/error.hpp (header only),
// so it can be linked into the client library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace crypto {

inline constexpr std::size_t kSignatureSize = 64;

class PublicKey {
 public:
  // From a "PUBLIC KEY" PEM text, or from SubjectPublicKeyInfo DER.
  static base::Result<PublicKey> FromPem(std::string_view pem);
  static base::Result<PublicKey> FromDer(std::string_view der);

  // The DER SubjectPublicKeyInfo (named curve, uncompressed point).
  const std::string& Der() const;
  std::string ToPem() const;
  // Lowercase hex of the first 8 bytes of SHA-256 over Der().
  std::string Kid() const;

  // True only when `signature` is a valid 64-byte r||s signature of `message`.
  bool Verify(std::string_view message, std::string_view signature) const;

  struct Impl;

 private:
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class PrivateKey;
};

class PrivateKey {
 public:
  // A fresh key pair from the platform's secure random source.
  static base::Result<PrivateKey> Generate();
  // From a "PRIVATE KEY" (PKCS#8, unencrypted) PEM text, or from PKCS#8 DER.
  static base::Result<PrivateKey> FromPem(std::string_view pem);
  static base::Result<PrivateKey> FromDer(std::string_view der);

  // PKCS#8 PEM; holds the secret, so callers write it only to a 0600 file.
  std::string ToPem() const;
  const PublicKey& Public() const { return public_; }

  // The 64-byte r||s signature of SHA-256(message).
  base::Result<std::string> Sign(std::string_view message) const;

  struct Impl;

 private:
  PrivateKey(std::shared_ptr<const Impl> impl, PublicKey pub)
      : impl_(std::move(impl)), public_(std::move(pub)) {}
  std::string Der() const;
  std::shared_ptr<const Impl> impl_;
  PublicKey public_;
};

// SHA-256 of `bytes` (32 raw bytes).
std::string Sha256(std::string_view bytes);

}  // namespace crypto
