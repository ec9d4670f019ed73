// Signed grants: with vendor keys configured, checkout and heartbeat replies carry a
// lease token, a compact JWS (ES256) signed by the server's key, that a client holding
// only the vendor's public key can check offline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "license/pools.hpp"
#include "license/verification.hpp"
#include "store/lease.hpp"

namespace api {

inline constexpr std::string_view kLeaseTokenType = "calvorent-lease+jwt";
// The longest nonce a request may carry, in bytes.
inline constexpr std::size_t kMaxNonceBytes = 64;

// The token for `lease` as held by `pid`, valid from `now` for `ttl`. `pool` (which may
// be null) names the licenses behind the lease; an empty `nonce` is left out.
base::Result<std::string> leaseToken(const license::Verification& v, const store::Lease& lease,
                                     std::string_view pid, const license::ProductConfig* pool,
                                     std::string_view nonce, base::SysNanos now,
                                     std::chrono::nanoseconds ttl);

}  // namespace api
