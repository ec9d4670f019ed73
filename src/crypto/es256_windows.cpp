// ES256 through CNG (BCRYPT_ECDSA_P256_ALGORITHM). Public keys are decoded by the
// system's ASN.1 decoder (CryptDecodeObjectEx). Private keys are read by a strict DER
// walk of the PKCS#8 layout, as Wine's decoder lacks PKCS_PRIVATE_KEY_INFO, and
// written in the fixed DER layout of a P-256 key, the same bytes openssl writes.
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>

#include "crypto/es256.hpp"

namespace crypto {
namespace {

// Byte length of each P-256 coordinate and of the private scalar d. An uncompressed point is 1 + 2
// * kCoord = 65 bytes, and a CNG private blob carries 3 * kCoord = 96 bytes after its header.
constexpr std::size_t kCoord = 32;
// AlgorithmIdentifier { id-ecPublicKey, prime256v1 } as DER.
constexpr unsigned char kEcAlgorithm[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
                                          0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
// The complete DER element (tag, length and contents) of the curve parameter, the same 10 bytes
// that close kEcAlgorithm. Comparisons include the tag, so any other parameter form fails.
constexpr std::string_view kP256Param("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
// The dotted form CheckAlgorithm compares against, whether it comes from the system decoder's
// pszObjId or from OidName.
constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";

// Views a raw buffer as bytes without copying; the view is valid only while the buffer lives.
std::string_view Bytes(const void* p, std::size_t n) {
  return std::string_view(static_cast<const char*>(p), n);
}

// The curve or algorithm names openssl uses, for the errors.
std::string CurveName(std::string_view param) {
  if (param == std::string_view("\x06\x05\x2b\x81\x04\x00\x22", 7)) return "secp384r1";
  if (param == std::string_view("\x06\x05\x2b\x81\x04\x00\x23", 7)) return "secp521r1";
  if (param == std::string_view("\x06\x05\x2b\x81\x04\x00\x0a", 7)) return "secp256k1";
  // Any other element starting with a SEQUENCE tag is reported generically; everything else,
  // including an empty parameter, is "(unknown)".
  if (!param.empty() && param[0] == 0x30) return "(explicit or unknown parameters)";
  return "(unknown)";
}

// Maps the dotted OIDs of common non-EC key types to names. An unrecognized OID is echoed as
// given, and a null or empty one becomes "unknown".
std::string AlgorithmName(const char* oid) {
  std::string_view o = oid != nullptr ? oid : "";
  if (o == "1.2.840.113549.1.1.1") return "rsaEncryption";
  if (o == "1.3.101.112") return "ED25519";
  if (o == "1.3.101.110") return "X25519";
  if (o == "1.2.840.10040.4.1") return "DSA";
  return std::string(o.empty() ? "unknown" : o);
}

// Checks the algorithm before the curve, so a non-EC key reports its algorithm rather than a curve
// mismatch. param is the raw parameter DER, compared byte for byte with kP256Param; an empty
// Status means success.
base::Status CheckAlgorithm(const char* oid, std::string_view param) {
  if (oid == nullptr || std::strcmp(oid, kEcPublicKeyOid) != 0) {
    return base::Fail("not an EC key (" + AlgorithmName(oid) + "), want P-256");
  }
  if (param != kP256Param) return base::Fail("wrong curve " + CurveName(param) + ", want P-256");
  return {};
}

// A strict reader of DER elements: one tag byte, definite lengths in their shortest form.
class DerReader {
 public:
  explicit DerReader(std::string_view der) : rest_(der) {}
  bool Done() const { return rest_.empty(); }
  unsigned char PeekTag() const { return rest_.empty() ? 0 : static_cast<unsigned char>(rest_[0]); }
  // Reads the next element, which must carry `tag`, and gives its contents.
  bool Next(unsigned char tag, std::string_view& contents) {
    // Every failure returns before rest_ changes, so a failed read consumes nothing and PeekTag
    // still sees the same element.
    if (rest_.size() < 2 || static_cast<unsigned char>(rest_[0]) != tag) return false;
    std::size_t len = static_cast<unsigned char>(rest_[1]);
    std::size_t head = 2;
    // Only one- or two-byte long forms are accepted, capping an element at 65535 bytes. 0x80
    // (indefinite) and longer forms fall to the rejection below.
    if (len == 0x81 || len == 0x82) {
      std::size_t n = len & 0x7f;
      if (rest_.size() < 2 + n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i)
        len = (len << 8) | static_cast<unsigned char>(rest_[2 + i]);
      // Shortest form only: 0x81 0x7f is rejected because 127 fits the short form, 0x81 0x80 gives
      // 128 and passes, and 0x82 0x00 0xff is rejected because 255 fits one byte.
      if (len < 0x80 || (n == 2 && len < 0x100)) return false;
      head += n;
    } else if (len >= 0x80) {
      return false;
    }
    // The size checks above ensure head <= rest_.size(), so the subtraction cannot wrap; contents
    // that run past the input fail.
    if (rest_.size() - head < len) return false;
    // contents views the caller's original buffer and stays valid only as long as that buffer.
    contents = rest_.substr(head, len);
    rest_.remove_prefix(head + len);
    return true;
  }

 private:
  std::string_view rest_;
};

// The dotted names of the algorithm identifiers a key file may hold, by their DER.
const char* OidName(std::string_view oid) {
  if (oid == std::string_view("\x2a\x86\x48\xce\x3d\x02\x01", 7)) return kEcPublicKeyOid;
  if (oid == std::string_view("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9)) {
    return "1.2.840.113549.1.1.1";
  }
  if (oid == std::string_view("\x2b\x65\x70", 3)) return "1.3.101.112";
  if (oid == std::string_view("\x2b\x65\x6e", 3)) return "1.3.101.110";
  if (oid == std::string_view("\x2a\x86\x48\xce\x38\x04\x01", 7)) return "1.2.840.10040.4.1";
  // Any other OID yields "unknown", which CheckAlgorithm rejects and AlgorithmName reports as it
  // stands.
  return "unknown";
}

// Views into the DER given to ReadPkcs8. d is as stored, with its length checked by the caller.
// point follows the BIT STRING's unused-bits byte and is empty when the key has no [1].
struct EcPrivateParts {
  std::string_view d, point;
};

// PrivateKeyInfo { 0, { id-ecPublicKey, prime256v1 }, OCTET STRING { ECPrivateKey {
// 1, OCTET STRING d, [0] parameters OPTIONAL, [1] BIT STRING point OPTIONAL } } }
base::Result<EcPrivateParts> ReadPkcs8(std::string_view der) {
  // Faults in the outer PrivateKeyInfo get this message, faults in the inner ECPrivateKey get
  // `unreadable`, and algorithm or curve mismatches get their own messages.
  const auto malformed = [] { return base::Fail("malformed private key (not PKCS#8)"); };
  DerReader outer(der);
  std::string_view info, version, alg, oid, key;
  // The input must be exactly one top-level SEQUENCE; bytes after it are rejected.
  if (!outer.Next(0x30, info) || !outer.Done()) return malformed();
  DerReader r(info);
  // The version must be INTEGER 0 in its one-byte encoding.
  if (!r.Next(0x02, version) || version != std::string_view("\x00", 1)) return malformed();
  if (!r.Next(0x30, alg)) return malformed();
  DerReader a(alg);
  if (!a.Next(0x06, oid)) return malformed();
  // Skipping the OID's tag and length byte leaves every remaining byte of the AlgorithmIdentifier,
  // so the exact comparison in CheckAlgorithm also rejects extra elements after the parameter.
  std::string_view param = alg.substr(oid.size() + 2);  // the element after the OID
  if (auto ok = CheckAlgorithm(OidName(oid), param); !ok) return std::unexpected(ok.error());
  if (!r.Next(0x04, key)) return malformed();
  // Optional attributes ([0]) may follow.
  std::string_view ignored;
  // At most one [0] element may follow the key, and its contents are not examined; anything else
  // after the key fails.
  if (!r.Done() && (!r.Next(0xa0, ignored) || !r.Done())) return malformed();

  const auto unreadable = [] {
    return base::Fail("malformed private key (unreadable PKCS#8 contents)");
  };
  DerReader k(key);
  std::string_view ec, ecVersion, d, params, pub;
  // The OCTET STRING must hold exactly one ECPrivateKey SEQUENCE and nothing more.
  if (!k.Next(0x30, ec) || !k.Done()) return unreadable();
  DerReader e(ec);
  // The ECPrivateKey version must be INTEGER 1.
  if (!e.Next(0x02, ecVersion) || ecVersion != std::string_view("\x01", 1)) return unreadable();
  if (!e.Next(0x04, d)) return unreadable();
  // Optional fields are read in order by peeking at the tag: [0] parameters, then [1] public key.
  // A [0] that comes after [1] is left over and fails the Done check.
  if (e.PeekTag() == 0xa0) {
    if (!e.Next(0xa0, params)) return unreadable();
    // params holds the contents of [0], which is the curve OID element, so it compares directly
    // with kP256Param.
    if (params != kP256Param)
      return base::Fail("wrong curve " + CurveName(params) + ", want P-256");
  }
  EcPrivateParts parts{d, {}};
  if (e.PeekTag() == 0xa1) {
    std::string_view bits;
    if (!e.Next(0xa1, pub)) return unreadable();
    DerReader pb(pub);
    // The BIT STRING's first content byte counts unused bits and must be 0; an empty BIT STRING
    // fails.
    if (!pb.Next(0x03, bits) || !pb.Done() || bits.empty() || bits[0] != 0) return unreadable();
    parts.point = bits.substr(1);
  }
  if (!e.Done()) return unreadable();
  return parts;
}

// Frees structures that CryptDecodeObjectEx allocated with LocalAlloc under
// CRYPT_DECODE_ALLOC_FLAG.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// Returns null on any decode failure. Otherwise the returned pointer owns the decoded structure,
// and views into its byte fields must not outlive it.
template <class T>
std::unique_ptr<T, LocalFreeDeleter> Decode(LPCSTR type, std::string_view der) {
  void* out = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(
          X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, reinterpret_cast<const BYTE*>(der.data()),
          static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &size)) {
    return nullptr;
  }
  return std::unique_ptr<T, LocalFreeDeleter>(static_cast<T*>(out));
}

// One algorithm handle for the process; CNG handles serve every thread.
BCRYPT_ALG_HANDLE Algorithm(LPCWSTR id) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, id, nullptr, 0) < 0) return nullptr;
  return alg;
}
BCRYPT_ALG_HANDLE Ecdsa() {
  // The function-local static opens the provider once, thread-safely, on first use. If that open
  // fails, the handle stays null for the rest of the process.
  static BCRYPT_ALG_HANDLE alg = Algorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  return alg;
}
BCRYPT_ALG_HANDLE Sha256Alg() {
  static BCRYPT_ALG_HANDLE alg = Algorithm(BCRYPT_SHA256_ALGORITHM);
  return alg;
}

// Owns one CNG key handle and destroys it once. Copying is deleted so that two owners never
// destroy the same handle.
struct KeyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (h != nullptr) BCryptDestroyKey(h);
  }
};

// X||Y (64 bytes) to the SubjectPublicKeyInfo DER.
std::string SpkiFromPoint(std::string_view xy) {
  // The fixed header bytes encode lengths that fit only a 64-byte X||Y. Both callers pass a
  // 65-byte uncompressed point with its 0x04 removed, and the header bytes write that 0x04 back.
  std::string der("\x30\x59", 2);
  der.append(reinterpret_cast<const char*>(kEcAlgorithm), sizeof kEcAlgorithm);
  der.append("\x03\x42\x00\x04", 4);
  der.append(xy);
  return der;
}

// The BCRYPT_ECCKEY_BLOB header followed by `parts` (X, Y and for a private key d).
std::string EccBlob(ULONG magic, std::string_view parts) {
  // cbKey is the byte length of one coordinate, kCoord. parts is 64 bytes for a public blob and 96
  // for a private one.
  BCRYPT_ECCKEY_BLOB head{magic, kCoord};
  std::string blob(reinterpret_cast<const char*>(&head), sizeof head);
  blob.append(parts);
  return blob;
}

// Imports with the process-wide ECDSA P-256 provider; a negative NTSTATUS means failure. blob is
// zeroed whether or not the import succeeds, since a private blob carries d.
base::Status Import(KeyHandle& key, LPCWSTR type, std::string& blob) {
  NTSTATUS st =
      BCryptImportKeyPair(Ecdsa(), nullptr, type, &key.h, reinterpret_cast<PUCHAR>(blob.data()),
                          static_cast<ULONG>(blob.size()), 0);
  SecureZeroMemory(blob.data(), blob.size());
  if (st < 0) return base::Fail("not a valid P-256 point or scalar");
  return {};
}

}  // namespace

// der holds the SubjectPublicKeyInfo rebuilt by SpkiFromPoint, not the caller's bytes.
struct PublicKey::Impl {
  KeyHandle key;
  std::string der;
};

struct PrivateKey::Impl {
  KeyHandle key;
  std::string der;  // PKCS#8
  // Zeroes the PKCS#8 bytes, which contain d, before their memory is released.
  ~Impl() { SecureZeroMemory(der.data(), der.size()); }
};

base::Result<PublicKey> PublicKey::FromDer(std::string_view der) {
  // info owns the memory that the parameter view and point below refer to, so it must outlive
  // them.
  auto info = Decode<CERT_PUBLIC_KEY_INFO>(X509_PUBLIC_KEY_INFO, der);
  if (!info) return base::Fail("malformed public key (not a SubjectPublicKeyInfo)");
  if (auto ok = CheckAlgorithm(info->Algorithm.pszObjId, Bytes(info->Algorithm.Parameters.pbData,
                                                               info->Algorithm.Parameters.cbData));
      !ok) {
    return std::unexpected(ok.error());
  }
  std::string_view point = Bytes(info->PublicKey.pbData, info->PublicKey.cbData);
  // Only a 65-byte uncompressed point is accepted; compressed points and other sizes fail here.
  if (point.size() != 1 + 2 * kCoord || point[0] != 0x04) {
    return base::Fail("malformed public key (not an uncompressed P-256 point)");
  }
  std::string blob = EccBlob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, point.substr(1));
  auto impl = std::make_shared<Impl>();
  if (auto ok = Import(impl->key, BCRYPT_ECCPUBLIC_BLOB, blob); !ok) {
    return base::Fail(base::Error::Prefix("malformed public key", ok.error()));
  }
  // Der() returns this fixed encoding built from the point, so any input the system decoder
  // accepts writes back the same bytes.
  impl->der = SpkiFromPoint(point.substr(1));
  return PublicKey(std::move(impl));
}

const std::string& PublicKey::Der() const {
  return impl_->der;
}

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  // Wrong-length signatures fail before any hashing. The message is hashed here, and CNG checks
  // the raw r||s against the digest.
  if (signature.size() != kSignatureSize) return false;
  std::string digest = Sha256(message);
  // CNG takes non-const buffers, so the signature is copied rather than cast.
  std::string sig(signature);
  return BCryptVerifySignature(impl_->key.h, nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                               static_cast<ULONG>(digest.size()),
                               reinterpret_cast<PUCHAR>(sig.data()), static_cast<ULONG>(sig.size()),
                               0) >= 0;
}

base::Result<PrivateKey> PrivateKey::Generate() {
  KeyHandle gen;
  if (BCryptGenerateKeyPair(Ecdsa(), &gen.h, 256, 0) < 0 || BCryptFinalizeKeyPair(gen.h, 0) < 0) {
    return base::Fail("generate P-256 key failed");
  }
  ULONG size = 0;
  // The first export call, with no buffer, only asks for the size.
  if (BCryptExportKey(gen.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0) < 0) {
    return base::Fail("generate P-256 key failed (export)");
  }
  std::string blob(size, '\0');
  if (BCryptExportKey(gen.h, nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<PUCHAR>(blob.data()),
                      size, &size, 0) < 0 ||
      size != sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoord) {
    SecureZeroMemory(blob.data(), blob.size());
    return base::Fail("generate P-256 key failed (export)");
  }
  // Within parts, X starts at 0, Y at 32 and d at 64.
  std::string_view parts = std::string_view(blob).substr(sizeof(BCRYPT_ECCKEY_BLOB));
  // The fixed PKCS#8 layout of a P-256 key with its public point.
  std::string der("\x30\x81\x87\x02\x01\x00", 6);
  der.append(reinterpret_cast<const char*>(kEcAlgorithm), sizeof kEcAlgorithm);
  der.append("\x04\x6d\x30\x6b\x02\x01\x01\x04\x20", 9);
  // d goes into the ECPrivateKey OCTET STRING, then X||Y into the [1] BIT STRING, the order
  // ReadPkcs8 expects.
  der.append(parts.substr(2 * kCoord, kCoord));
  der.append("\xa1\x44\x03\x42\x00\x04", 6);
  der.append(parts.substr(0, 2 * kCoord));
  SecureZeroMemory(blob.data(), blob.size());
  // Reading the built DER back through FromDer gives a generated key the same checks, import and
  // stored encoding as a loaded one. Both temporary copies of d are zeroed.
  auto key = FromDer(der);
  SecureZeroMemory(der.data(), der.size());
  return key;
}

base::Result<PrivateKey> PrivateKey::FromDer(std::string_view der) {
  // ReadPkcs8 has already checked the structure and curve; d and point are views into der.
  auto ec = ReadPkcs8(der);
  if (!ec) return std::unexpected(ec.error());
  std::string_view d = ec->d;
  std::string_view point = ec->point;
  if (d.size() != kCoord) return base::Fail("malformed private key (scalar is not 32 bytes)");
  // The public point is optional in ECPrivateKey but required here, because the CNG private blob
  // needs X and Y alongside d.
  if (point.size() != 1 + 2 * kCoord || point[0] != 0x04) {
    return base::Fail("malformed private key (no uncompressed public point)");
  }
  // The BCRYPT_ECCPRIVATE_BLOB order is X, Y, then d.
  std::string parts(point.substr(1));
  parts.append(d);
  std::string blob = EccBlob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, parts);
  SecureZeroMemory(parts.data(), parts.size());
  auto impl = std::make_shared<Impl>();
  if (auto ok = Import(impl->key, BCRYPT_ECCPRIVATE_BLOB, blob); !ok) {
    return base::Fail(base::Error::Prefix("malformed private key", ok.error()));
  }
  // The paired PublicKey is built from the same point through PublicKey::FromDer, so it passes the
  // same checks.
  auto pub = PublicKey::FromDer(SpkiFromPoint(point.substr(1)));
  if (!pub) return std::unexpected(pub.error());
  // The input DER is kept verbatim only after every check has passed.
  impl->der = std::string(der);
  return PrivateKey(std::move(impl), std::move(*pub));
}

std::string PrivateKey::Der() const {
  return impl_->der;
}

base::Result<std::string> PrivateKey::Sign(std::string_view message) const {
  std::string digest = Sha256(message);
  // The signature buffer is sized to kSignatureSize up front. CNG writes r||s and reports the
  // written length in len, which must match exactly.
  std::string sig(kSignatureSize, '\0');
  ULONG len = 0;
  NTSTATUS st =
      BCryptSignHash(impl_->key.h, nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                     static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(sig.data()),
                     static_cast<ULONG>(sig.size()), &len, 0);
  if (st < 0 || len != kSignatureSize) return base::Fail("sign: signing failed");
  return sig;
}

std::string Sha256(std::string_view bytes) {
  // Hashes with the shared SHA-256 provider into a 32-byte digest.
  std::string digest(32, '\0');
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptCreateHash(Sha256Alg(), &h, nullptr, 0, nullptr, 0, 0) >= 0) {
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                   static_cast<ULONG>(bytes.size()), 0);
    BCryptFinishHash(h, reinterpret_cast<PUCHAR>(digest.data()), 32, 0);
    BCryptDestroyHash(h);
  }
  return digest;
}

}  // namespace crypto
