/*
 * Builds the signed lease token that proves a checkout. A JSON header (algorithm, the server's key
 * ID, token type) and a JSON claims object (lease fields, the requesting pid, the licenses backing
 * the lease, issue and expiry times, an optional nonce) are written as text, then signed by
 * crypto::JwsSign with the verification's server key.
 */
#include "api/lease_token.hpp"

#include "base/json.hpp"
#include "crypto/jws.hpp"

namespace api {

namespace {

// The licenses that back a lease of this kind now: the node-locked ones naming its
// machine, or the floating ones.
std::vector<std::string> backingLicenseIDs(const store::Lease& lease,
                                           const license::ProductConfig* pool, base::SysNanos now) {
  std::vector<std::string> ids;
  // With no pool the token still carries a "license_ids" key, holding an empty array.
  if (pool == nullptr) return ids;
  const bool nodeLocked = lease.LeaseType == license::TypeNodeLocked;
  const auto& list = nodeLocked ? pool->NodeLockedLicenses : pool->FloatingLicenses;
  for (const auto& lic : list) {
    // A license that fails Validate at `now` is left out. A node-locked license must also allow
    // this lease's machine.
    if (!lic->Validate(now)) continue;
    if (nodeLocked && !lic->IsMachineAllowed(lease.MachineID)) continue;
    ids.push_back(lic->ID);
  }
  return ids;
}

}  // namespace

base::Result<std::string> leaseToken(const license::Verification& v, const store::Lease& lease,
                                     std::string_view pid, const license::ProductConfig* pool,
                                     std::string_view nonce, base::SysNanos now,
                                     std::chrono::nanoseconds ttl) {
  std::string header;
  base::json::Writer(header)
      .BeginObject()
      .Key("alg")
      .String("ES256")
      .Key("kid")
      .String(v.ServerKid())
      .Key("typ")
      .String(kLeaseTokenType)
      .EndObject();

  // Both times are whole seconds, truncated toward zero: now = 1000.9 s and ttl = 90.5 s give iat
  // 1000 and exp 1090.
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t exp = iat + std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  std::string claims;
  base::json::Writer w(claims);
  w.BeginObject()
      .Key("lease_id")
      .String(lease.ID)
      .Key("product")
      .String(lease.Product)
      .Key("user")
      .String(lease.User)
      .Key("machine_id")
      .String(lease.MachineID)
      .Key("pid")
      .String(pid)
      .Key("lease_type")
      .String(lease.LeaseType)
      .Key("license_ids")
      .BeginArray();
  // The writer's array stays open while the IDs are appended, so each ID lands inside
  // "license_ids" in the pool's list order.
  for (const auto& id : backingLicenseIDs(lease, pool, now))
    w.String(id);
  w.EndArray().Key("iat").Int(iat).Key("exp").Int(exp);
  // The "nonce" key is present only when a nonce was given, so a request without one gets no
  // empty-string nonce claim.
  if (!nonce.empty()) w.Key("nonce").String(nonce);
  w.EndObject();
  return crypto::JwsSign(v.ServerKey(), header, claims);
}

}  // namespace api
