// Checks that a grant comes from a server the vendor licensed: the server's identity
// (its key, and a license signed by the vendor that binds that key's ID) and the signed
// lease token of a checkout or heartbeat reply. ES256 through the crypto library
// (OpenSSL, or CNG in the Windows build).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "crypto/es256.hpp"

namespace client {

// A server's identity once it has been checked against the vendor's key.
struct ServerIdentity {
  std::string kid;
  crypto::PublicKey key;
};

// What a lease token must say.
struct TokenExpectation {
  std::string leaseID;
  std::string product;
  std::string machineID;
  std::string pid;
  std::string nonce;
};

class Verifier {
 public:
  // The vendor's public key in PEM; fails when it is not a P-256 public key.
  static std::expected<Verifier, std::string> FromPEM(const std::string& pem);

  // Checks the body of GET /v1/identity: a key whose ID is the one given, and a
  // license of `product` signed by the vendor that binds that ID.
  std::expected<ServerIdentity, std::string> CheckIdentity(const std::string& body,
                                                           const std::string& product) const;

  // Checks a lease token signed by `server`; gives its expiry (seconds since 1970).
  static std::expected<int64_t, std::string> CheckToken(const std::string& token,
                                                        const ServerIdentity& server,
                                                        const TokenExpectation& want);

 private:
  explicit Verifier(crypto::PublicKey vendor) : vendor_(std::move(vendor)) {}
  crypto::PublicKey vendor_;
  std::string vendorKID_;
};

// A fresh random nonce for a request (32 lowercase hex digits), from the platform's
// secure random source.
std::expected<std::string, std::string> NewNonce();

}  // namespace client
