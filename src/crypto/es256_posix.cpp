// ES256 through OpenSSL.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "crypto/es256.hpp"

namespace crypto {
namespace {

// The deleters let unique_ptr free each OpenSSL object on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;

// Only EC keys on P-256 serve here; anything else is named.
base::Status CheckP256(EVP_PKEY* key) {
  // OBJ_nid2sn names the key type in the error, with "unknown" when OpenSSL has no name for it.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
    return base::Fail(std::string("not an EC key (") + (name != nullptr ? name : "unknown") +
                      "), want P-256");
  }
  char group[64] = {};
  std::size_t len = 0;
  // Keys given with explicit curve parameters have no group name, so they fail here.
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    return base::Fail("wrong curve (explicit or unknown parameters), want P-256");
  }
  // OpenSSL reports P-256 as either name, so both are accepted.
  if (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0) {
    return base::Fail(std::string("wrong curve ") + group + ", want P-256");
  }
  return {};
}

base::Result<std::string> SpkiDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // i2d_PUBKEY allocates the buffer, which is copied into the string and then freed.
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return base::Fail("encode public key failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

// Keeps the OpenSSL key together with its canonical DER, worked out once so that Der() and Kid()
// never encode it again.
struct PublicKey::Impl {
  PkeyPtr key;
  std::string der;
};

struct PrivateKey::Impl {
  PkeyPtr key;
};

base::Result<PublicKey> PublicKey::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail("malformed public key (not a SubjectPublicKeyInfo)");
  // d2i_PUBKEY moves p past what it read, so stopping short of the end means there are trailing
  // bytes.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("malformed public key (trailing bytes)");
  }
  if (auto ok = CheckP256(key.get()); !ok) return std::unexpected(ok.error());
  // The DER is re-encoded by OpenSSL, so Der() and Kid() follow from the key and not from how the
  // input happened to be encoded.
  auto canonical = SpkiDer(key.get());
  if (!canonical) return std::unexpected(canonical.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  impl->der = std::move(*canonical);
  return PublicKey(std::move(impl));
}

const std::string& PublicKey::Der() const {
  return impl_->der;
}

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureSize) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  SigPtr sig(ECDSA_SIG_new());
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership only on success, so r and s are freed here on failure; sig is
  // freed by its owner.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok =
      ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLen),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // der was allocated by i2d_ECDSA_SIG and is freed once the verify is done.
  OPENSSL_free(der);
  return ok;
}

base::Result<PrivateKey> PrivateKey::Generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("generate P-256 key failed");
  auto der = SpkiDer(key.get());
  if (!der) return std::unexpected(der.error());
  // The public half goes through FromDer, so it gets the same checks and canonical DER as any
  // loaded public key.
  auto pub = PublicKey::FromDer(*der);
  if (!pub) return std::unexpected(pub.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return PrivateKey(std::move(impl), std::move(*pub));
}

base::Result<PrivateKey> PrivateKey::FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return base::Fail("malformed private key (not PKCS#8)");
  // Trailing bytes are noted before the conversion, so info is freed on every path before any
  // failure returns.
  bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  PkeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (trailing) return base::Fail("malformed private key (trailing bytes)");
  if (!key) return base::Fail("malformed private key (unreadable PKCS#8 contents)");
  if (auto ok = CheckP256(key.get()); !ok) return std::unexpected(ok.error());
  auto spki = SpkiDer(key.get());
  if (!spki) return std::unexpected(spki.error());
  auto pub = PublicKey::FromDer(*spki);
  if (!pub) return std::unexpected(pub.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  return PrivateKey(std::move(impl), std::move(*pub));
}

std::string PrivateKey::Der() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(impl_->key.get());
  if (info == nullptr) return {};
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // Private key bytes are wiped before the buffer is freed.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return der;
}

base::Result<std::string> PrivateKey::Sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1) {
    return base::Fail("sign: initialise failed");
  }
  // A DER ECDSA signature on P-256 is at most 72 bytes, so 80 is enough.
  unsigned char der[80];
  std::size_t derLen = sizeof der;
  if (EVP_DigestSign(ctx.get(), der, &derLen,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return base::Fail("sign: signing failed");
  }
  const unsigned char* p = der;
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return base::Fail("sign: unreadable signature");
  std::string out(kSignatureSize, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad left-pads with zeros to 32 bytes, so an r of 31 bytes gains one leading zero; it
  // fails for values longer than 32 bytes.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return base::Fail("sign: signature out of range");
  }
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as 32 for SHA-256.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace crypto
