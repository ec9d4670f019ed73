// The Windows build does not verify grants yet: a session given a vendor key refuses to
// start rather than accept grants it cannot check.
#include "client/verify.hpp"

#include <random>

namespace client {

class PublicKey {};

std::expected<Verifier, std::string> Verifier::FromPEM(const std::string&) {
  return std::unexpected(
      std::string("grant verification is not available in the Windows build of this library"));
}

std::expected<ServerIdentity, std::string> Verifier::CheckIdentity(const std::string&,
                                                                   const std::string&) const {
  return std::unexpected(std::string("grant verification is not available"));
}

std::expected<int64_t, std::string> Verifier::CheckToken(const std::string&, const ServerIdentity&,
                                                         const TokenExpectation&) {
  return std::unexpected(std::string("grant verification is not available"));
}

std::string NewNonce() {
  return "";
}

}  // namespace client
