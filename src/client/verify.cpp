// Grant verification on top of the crypto library, the same on every platform: the
// vendor's license signature and its binding, then the server's lease token.
#include "client/verify.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>

#include "base/secure.hpp"
#include "base/strings.hpp"
#include "crypto/base64url.hpp"
#include "crypto/jws.hpp"

namespace client {

namespace json = boost::json;

namespace {

using Fail = std::unexpected<std::string>;

// The envelope's "format" must equal this text, and the same text, a dot and the payload make up
// the vendor's signing input, so a signature made under another format does not verify here.
constexpr std::string_view kLicenseFormat = "calvorent-license/2";
// A lease token's header must carry this "typ", so a token signed by the same server key for any
// other purpose is refused.
constexpr std::string_view kTokenType = "calvorent-lease+jwt";

// Gives an empty string both when the member is missing and when it is not a string, so a
// comparison with an expected value fails in either case unless that value is itself empty.
std::string text(const json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Parse errors and any top-level value that is not an object, such as an array or a number, all
// give the same error.
std::expected<json::object, std::string> parseObject(std::string_view s) {
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec || !v.is_object()) return Fail("not a JSON object");
  return std::move(v.as_object());
}

// True when `env` is a license envelope signed by `vendor` for `product` whose payload
// binds the server key ID `serverKid`.
bool bindsServer(const json::object& env, const crypto::PublicKey& vendor,
                 std::string_view vendorKid, std::string_view product, std::string_view serverKid) {
  // These header fields are checked before any signature work, so an envelope naming another
  // algorithm or another vendor key ID is turned down cheaply.
  if (text(env, "format") != kLicenseFormat || text(env, "alg") != "ES256" ||
      text(env, "kid") != vendorKid) {
    return false;
  }
  // The signature covers the payload's base64url text exactly as it is stored, not its decoded
  // bytes, so the payload is decoded and parsed only after it verifies.
  std::string payload = text(env, "payload");
  auto sig = crypto::Base64UrlDecode(text(env, "signature"));
  std::string signingInput(kLicenseFormat);
  signingInput += '.';
  signingInput += payload;
  if (!sig || !vendor.Verify(signingInput, *sig)) return false;
  auto bytes = crypto::Base64UrlDecode(payload);
  if (!bytes) return false;
  auto lic = parseObject(*bytes);
  // A verified payload for another product gives false even when it lists this server.
  if (!lic || text(*lic, "product") != product) return false;
  auto* servers = lic->if_contains("servers");
  if (!servers || !servers->is_array()) return false;
  // One string entry equal to serverKid is enough; entries that are not strings are passed over.
  for (const auto& s : servers->as_array()) {
    if (s.is_string() && s.as_string() == serverKid) return true;
  }
  return false;
}

}  // namespace

// The vendor key ID is worked out once here; CheckIdentity compares every envelope's "kid" against
// it.
std::expected<Verifier, std::string> Verifier::FromPEM(const std::string& pem) {
  auto key = crypto::PublicKey::FromPem(pem);
  if (!key) return Fail("vendor key: " + key.error().text());
  Verifier v(std::move(*key));
  v.vendorKID_ = v.vendor_.Kid();
  return v;
}

std::expected<ServerIdentity, std::string> Verifier::CheckIdentity(
    const std::string& body, const std::string& product) const {
  auto o = parseObject(body);
  if (!o) return Fail("the server's identity is " + o.error());
  auto* on = o->if_contains("verification");
  // Only the JSON boolean true passes; a missing member, false or the string "true" all fail.
  if (!on || !on->is_bool() || !on->as_bool()) {
    return Fail("the server does not sign its grants");
  }
  auto key = crypto::PublicKey::FromPem(text(*o, "public_key"));
  if (!key) return Fail("the server's key is " + key.error().text());
  // The key ID comes from the key itself, and the body's "server_kid" must equal it, so a body
  // cannot pair one key with another key's ID.
  ServerIdentity id{key->Kid(), std::move(*key)};
  if (id.kid != text(*o, "server_kid")) return Fail("the server's key does not match its key ID");
  auto* licenses = o->if_contains("licenses");
  if (!licenses || !licenses->is_array()) return Fail("the server shows no signed licenses");
  // The first entry that binds the server returns at once; entries of other types, unparsable text
  // and envelopes that fail any check are skipped, and the search carries on.
  for (const auto& entry : licenses->as_array()) {
    // Each license as stored: its text, or the envelope object itself.
    if (entry.is_object()) {
      if (bindsServer(entry.as_object(), vendor_, vendorKID_, product, id.kid)) return id;
    } else if (entry.is_string()) {
      auto env = parseObject(entry.as_string());
      if (env && bindsServer(*env, vendor_, vendorKID_, product, id.kid)) return id;
    }
  }
  return Fail("no license signed by the vendor binds this server (key ID " + id.kid + ") to " +
              product);
}

std::expected<int64_t, std::string> Verifier::CheckToken(const std::string& token,
                                                         const ServerIdentity& server,
                                                         const TokenExpectation& want) {
  // JwsParse gives the decoded header, payload and signature, and the signing input the signature
  // is checked against.
  auto parts = crypto::JwsParse(token);
  if (!parts) return Fail("the lease token is malformed");
  auto h = parseObject(parts->header);
  // The kid must be the one CheckIdentity derived from the server's key, so a token signed by any
  // other key is refused before its signature is checked.
  if (!h || text(*h, "alg") != "ES256" || text(*h, "kid") != server.kid ||
      text(*h, "typ") != kTokenType) {
    return Fail("the lease token is not signed by this server's key");
  }
  // The signature is verified before the claims are parsed, so nothing in the claims is used
  // unless this server signed them.
  if (!server.key.Verify(parts->signingInput, parts->signature)) {
    return Fail("the lease token's signature does not verify");
  }
  auto c = parseObject(parts->payload);
  if (!c) return Fail("the lease token's claims are malformed");
  // Every claim is compared as a string, so a claim written as a JSON number, such as a numeric
  // pid, reads as empty and fails unless the expected value is empty too.
  if (text(*c, "lease_id") != want.leaseID || text(*c, "product") != want.product ||
      text(*c, "machine_id") != want.machineID || text(*c, "pid") != want.pid ||
      text(*c, "nonce") != want.nonce) {
    return Fail("the lease token is for another lease, product, machine, process or request");
  }
  auto* exp = c->if_contains("exp");
  if (!exp || !exp->is_number()) return Fail("the lease token has no expiry");
  boost::system::error_code ec;
  // Sets ec when the number cannot be held exactly in an int64_t, for example 1.5 or a value past
  // its range; that case is reported as expired.
  auto expSeconds = exp->to_number<int64_t>(ec);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // An expiry equal to the current second already counts as expired; for example exp 1000 fails at
  // now 1000 and is returned at now 999.
  if (ec || expSeconds <= now) return Fail("the lease token has expired");
  return expSeconds;
}

// 16 random bytes become 32 hex digits; a failure of the random source becomes an error, not a
// nonce.
std::expected<std::string, std::string> NewNonce() {
  unsigned char b[16];
  if (auto st = base::RandomBytes(b, sizeof b); !st) return Fail(st.error().text());
  return base::Hex(b, sizeof b);
}

}  // namespace client
