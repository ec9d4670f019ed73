// Grant verification on OpenSSL: P-256 public keys from PEM, key IDs (the first 8 bytes
// of SHA-256 over the DER SubjectPublicKeyInfo, in lowercase hex), raw r||s ES256
// signatures, base64url without padding. The Windows build has none yet.
#include "client/verify.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstring>
#include <vector>

namespace client {

namespace json = boost::json;

// Owns one EVP_PKEY and frees it on destruction; copying is deleted so no two objects free the
// same key.
class PublicKey {
 public:
  explicit PublicKey(EVP_PKEY* k) : key_(k) {}
  ~PublicKey() { EVP_PKEY_free(key_); }
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

namespace {

using Fail = std::unexpected<std::string>;

// The key is put into its owning object before the curve check, so the EVP_PKEY is freed on the
// failure path as well. Only EC keys whose group is P-256, under either of OpenSSL's two names for
// it, pass.
std::expected<std::shared_ptr<const PublicKey>, std::string> readKey(const std::string& pem) {
  // The memory BIO reads pem's buffer in place and is freed on every return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail("out of memory");
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return Fail("not a PEM public key");
  auto key = std::make_shared<const PublicKey>(k);
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC ||
      !EVP_PKEY_get_group_name(k, group, sizeof group, &len) ||
      (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0)) {
    return Fail("not a P-256 public key");
  }
  return key;
}

// Gives the first 8 bytes of SHA-256 over the DER SubjectPublicKeyInfo as 16 lowercase hex digits,
// or an empty string when the key cannot be encoded.
std::string keyID(const PublicKey& key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  // i2d_PUBKEY allocated the DER buffer, so it is released with OPENSSL_free once it has been
  // hashed.
  OPENSSL_free(der);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Rewrites base64url as standard base64 and pads it so that EVP_DecodeBlock accepts it; a length
// of 1 modulo 4 cannot encode whole bytes.
std::expected<std::string, std::string> base64url(std::string_view in) {
  if (in.size() % 4 == 1) return Fail("malformed base64url");
  std::string b64;
  for (char c : in) {
    // '-' and '_' become '+' and '/'; any other non-alphanumeric character, '=' included, is
    // rejected.
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c)))
      return Fail("malformed base64url");
    b64 += c;
  }
  // For example 22 symbols need 2 '=' to reach 24.
  size_t pad = (4 - b64.size() % 4) % 4;
  b64.append(pad, '=');
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included.
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return Fail("malformed base64url");
  // EVP_DecodeBlock counts each padding position as a zero byte, so the padding count is taken
  // off; for example 24 characters with 2 '=' decode to 18 bytes, of which 16 are kept.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Verifies a raw r||s ES256 signature of `data`.
bool verifyES256(const PublicKey& key, std::string_view data, std::string_view sig) {
  // The signature is raw r||s, 32 bytes each.
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  if (!s) return false;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on failure all three are
  // freed here.
  if (!r || !ss || !ECDSA_SIG_set0(s, r, ss)) {
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return false;
  }
  // OpenSSL's digest verify expects a DER-encoded signature, so r and s are re-encoded first.
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (derLen <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify hashes data with SHA-256 itself; only a return of 1 counts, so errors, which
  // are negative, read as a bad signature.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// Missing and non-string members both read as an empty string.
std::string text(const json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Parse errors and any top-level value that is not an object give the same error.
std::expected<json::object, std::string> parseObject(std::string_view s) {
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec || !v.is_object()) return Fail("not a JSON object");
  return std::move(v.as_object());
}

}  // namespace

std::expected<Verifier, std::string> Verifier::FromPEM(const std::string& pem) {
  auto key = readKey(pem);
  if (!key) return Fail("vendor key: " + key.error());
  Verifier v;
  // The vendor key ID is taken from the loaded key before the key is moved into the verifier.
  v.vendorKID_ = keyID(**key);
  v.vendor_ = std::move(*key);
  return v;
}

std::expected<ServerIdentity, std::string> Verifier::CheckIdentity(
    const std::string& body, const std::string& product) const {
  auto o = parseObject(body);
  if (!o) return Fail("the server's identity is " + o.error());
  auto* on = o->if_contains("verification");
  // Only the JSON boolean true passes.
  if (!on || !on->is_bool() || !on->as_bool()) {
    return Fail("the server does not sign its grants");
  }
  auto key = readKey(text(*o, "public_key"));
  if (!key) return Fail("the server's key is " + key.error());
  // The key ID is derived from the key, and the body's "server_kid" must match it.
  ServerIdentity id{keyID(**key), *key};
  if (id.kid != text(*o, "server_kid")) return Fail("the server's key does not match its key ID");
  auto* licenses = o->if_contains("licenses");
  if (!licenses || !licenses->is_array()) return Fail("the server shows no signed licenses");
  // Each entry is first brought to an envelope object; after that any failed step moves on to the
  // next entry, and the first entry that lists the server's key ID returns.
  for (const auto& entry : licenses->as_array()) {
    // Each license as stored: the envelope object, or its text.
    json::object env;
    if (entry.is_object()) {
      env = entry.as_object();
    } else if (entry.is_string()) {
      auto parsed = parseObject(entry.as_string());
      if (!parsed) continue;
      env = std::move(*parsed);
    } else {
      continue;
    }
    // The header fields are checked before the signature, so envelopes for another format,
    // algorithm or vendor key are skipped cheaply.
    if (text(env, "format") != "calvorent-license/2" || text(env, "alg") != "ES256" ||
        text(env, "kid") != vendorKID_) {
      continue;
    }
    std::string payload = text(env, "payload");
    auto sig = base64url(text(env, "signature"));
    // The signed text is the format string, a dot and the payload's base64url text as stored.
    if (!sig || !verifyES256(*vendor_, "calvorent-license/2." + payload, *sig)) continue;
    auto bytes = base64url(payload);
    if (!bytes) continue;
    auto lic = parseObject(*bytes);
    if (!lic || text(*lic, "product") != product) continue;
    auto* servers = lic->if_contains("servers");
    if (!servers || !servers->is_array()) continue;
    for (const auto& s : servers->as_array()) {
      if (s.is_string() && s.as_string() == id.kid) return id;
    }
  }
  return Fail("no license signed by the vendor binds this server (key ID " + id.kid + ") to " +
              product);
}

std::expected<int64_t, std::string> Verifier::CheckToken(const std::string& token,
                                                         const ServerIdentity& server,
                                                         const TokenExpectation& want) {
  // A token must have exactly two dots, making three segments: "a.b.c" passes, while "a.b" and
  // "a.b.c.d" fail.
  auto dot1 = token.find('.');
  // When there is no first dot, dot2 stays npos and the token is refused as malformed.
  auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    return Fail("the lease token is malformed");
  }
  // Each segment is decoded on its own; the signature segment becomes the raw 64 bytes.
  auto header = base64url(std::string_view(token).substr(0, dot1));
  auto claims = base64url(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = base64url(std::string_view(token).substr(dot2 + 1));
  if (!header || !claims || !sig) return Fail("the lease token is malformed");
  auto h = parseObject(*header);
  // The kid must be the one derived from the server's key in CheckIdentity.
  if (!h || text(*h, "alg") != "ES256" || text(*h, "kid") != server.kid) {
    return Fail("the lease token is not signed by this server's key");
  }
  // The signing input is the token text up to the second dot, that is the header and claims
  // segments exactly as sent.
  if (!verifyES256(*server.key, std::string_view(token).substr(0, dot2), *sig)) {
    return Fail("the lease token's signature does not verify");
  }
  auto c = parseObject(*claims);
  if (!c) return Fail("the lease token's claims are malformed");
  // Each claim is compared as a string, so a numeric claim reads as empty.
  if (text(*c, "lease_id") != want.leaseID || text(*c, "product") != want.product ||
      text(*c, "machine_id") != want.machineID || text(*c, "pid") != want.pid ||
      text(*c, "nonce") != want.nonce) {
    return Fail("the lease token is for another lease, product, machine, process or request");
  }
  auto* exp = c->if_contains("exp");
  if (!exp || !exp->is_number()) return Fail("the lease token has no expiry");
  boost::system::error_code ec;
  // Sets ec when exp cannot be held exactly in an int64_t; that is reported as expired.
  auto expSeconds = exp->to_number<int64_t>(ec);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // An expiry equal to the current second counts as expired.
  if (ec || expSeconds <= now) return Fail("the lease token has expired");
  return expSeconds;
}

// 16 random bytes become 32 lowercase hex digits; when RAND_bytes fails the result is an empty
// string.
std::string NewNonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace client
