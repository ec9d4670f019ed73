// TLS client connections through the system's Schannel (SSPI). Schannel only runs the
// protocol: it is told to leave the server's certificate alone, and the program checks
// it itself through the chain engine and the SSL policy, because Schannel's own check
// differs between systems (Wine's accepts untrusted and wrongly named certificates) and
// knows nothing of the CA file. The chain's trust status is read as well as the
// policy's verdict: a policy check alone passes a partial chain on some systems.
#include "tls/tls_stream.hpp"

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/file.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/win_error.hpp"

namespace tls {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// The read error of a connection that the peer closed without close_notify.
class TLSErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int) const override { return "stream truncated"; }
};
// kStreamTruncated has a category of its own, so no system or asio error can compare equal to it
// in Truncated.
const TLSErrorCategory kTLSCategory{};
const error_code kStreamTruncated(1, kTLSCategory);

// The largest TLS record with its header and trailer.
constexpr std::size_t kReadChunk = 16384 + 512;

// An SSPI status as a text: the system's words for it and its code.
std::string statusText(SECURITY_STATUS st) {
  // Formats the status as eight hex digits, e.g. "0x80090326", after the system's words for it.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
  return base::WinErrorText(static_cast<uint32_t>(st)) + " (" + code + ")";
}

// ReadSome and WriteSome report SSPI failures as system_category codes carrying the raw status.
error_code statusCode(SECURITY_STATUS st) {
  return error_code(static_cast<int>(st), boost::system::system_category());
}

// Owners of the handles the checks use.
struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// Whether `cert` names the address `addr` (4 or 16 bytes) in its subject alternative
// names; an address is never matched against the common name.
bool namesAddress(const CERT_CONTEXT* cert, const std::vector<unsigned char>& addr) {
  // Only the subject alternative name extension is read; a certificate without it never matches an
  // address.
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return false;
  // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate `names` itself, which LocalFree releases
  // after the search.
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  // Lengths must be equal, so a 4-byte IPv4 address never matches a 16-byte IPv6 entry, even a
  // mapped one.
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == addr.size() &&
            std::memcmp(e.IPAddress.pbData, addr.data(), addr.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// The first fault of a chain's trust status, in the words OpenSSL uses for it, so both
// builds say the same; empty when there is none.
std::string chainFault(const CERT_CHAIN_CONTEXT* chain, DWORD errors) {
  // Only the first simple chain is examined, and the checks below run in a fixed order: the first
  // matching group of bits decides the message.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    // A lone self-signed certificate is its own untrusted root.
    if (simple->cElement == 1 && (errors & CERT_TRUST_IS_UNTRUSTED_ROOT)) {
      return "self-signed certificate";
    }
    return "unable to get local issuer certificate";
  }
  if (errors & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC)) {
    return "certificate signature failure";
  }
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    // The elements run from the server's certificate to the root; with a null time each is checked
    // against the current time, negative meaning before its start and positive after its end.
    for (DWORD i = 0; i < simple->cElement; ++i) {
      LONG when = CertVerifyTimeValidity(nullptr, simple->rgpElement[i]->pCertContext->pCertInfo);
      if (when < 0) return "certificate is not yet valid";
      if (when > 0) return "certificate has expired";
    }
    // The flag was set but no element is out of its dates now, so the message falls back to
    // expiry.
    return "certificate has expired";
  }
  if (errors & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (errors & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE)) {
    return "unsupported certificate purpose";
  }
  if (errors & (CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_EXTENSION |
                CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_INVALID_POLICY_CONSTRAINTS)) {
    return "invalid CA certificate";
  }
  // Any other bit is shown as its number, e.g. errors 0x40 gives "certificate chain not trusted
  // (trust status 0x00000040)".
  if (errors != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(errors));
    return std::string("certificate chain not trusted (trust status ") + code + ")";
  }
  return "";
}

class SchannelConnection final : public Connection {
 public:
  explicit SchannelConnection(Wire& wire) : wire_(wire) {}
  // The two flags record which handles were made, so a handshake that failed part way frees only
  // those.
  ~SchannelConnection() override {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }
  SchannelConnection(const SchannelConnection&) = delete;
  SchannelConnection& operator=(const SchannelConnection&) = delete;

  // The handshake for `target` (empty for an address: no server name is sent).
  base::Status Handshake(const std::wstring& target) {
    // Manual validation leaves the server's certificate to verify() below, and no default
    // credentials keeps Schannel from picking a client certificate on its own.
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    SECURITY_STATUS st =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &cred, nullptr, nullptr, &credentials_, nullptr);
    if (st != SEC_E_OK) return handshakeFault(statusText(st));
    haveCredentials_ = true;

    // ISC_REQ_ALLOCATE_MEMORY makes SSPI allocate each output token, which FreeContextBuffer
    // releases after it is sent.
    const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                         ISC_REQ_MANUAL_CRED_VALIDATION;
    // A null target sends no server name, which is how an address is handled.
    auto* name = target.empty() ? nullptr : const_cast<wchar_t*>(target.c_str());
    DWORD attrs = 0;
    // The first step has no input and creates context_; each later step feeds the received bytes
    // in in_ and updates context_.
    for (bool first = true;; first = false) {
      // The second, empty buffer is where SSPI reports bytes it did not use as SECBUFFER_EXTRA.
      SecBuffer in[2] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
      st = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, name, wanted, 0,
                                      0, first ? nullptr : &inDesc, 0, first ? &context_ : nullptr,
                                      &outDesc, &attrs, nullptr);
      // context_ only exists after a first step that succeeded or asked to continue; setting the
      // flag only then keeps the destructor from deleting a handle never made.
      if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
      // The message in in_ is not complete: more bytes are appended and the same step is retried
      // with all of in_.
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto rd = receive(); !rd) return rd;
        continue;
      }
      // The token to send: the next handshake message, or an alert on failure.
      if (out[0].pvBuffer != nullptr) {
        error_code ec;
        wire_.Write(out[0].pvBuffer, out[0].cbBuffer, ec);
        FreeContextBuffer(out[0].pvBuffer);
        // When the step already failed, an alert that could not be sent is not reported; the
        // failing status below is.
        if (ec && !FAILED(st)) return handshakeFault(base::LowerFirst(ec.message()));
      }
      if (FAILED(st)) return handshakeFault(statusText(st));
      // This status is not a failure code, but the program has no client certificate to offer, so
      // the handshake stops here.
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
        return handshakeFault("the server asks for a client certificate");
      }
      // What the step did not use belongs to the next one.
      if (!first && in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        in_.erase(0, in_.size() - in[1].cbBuffer);
      } else if (!first) {
        in_.clear();
      }
      if (st == SEC_E_OK) break;
      if (st != SEC_I_CONTINUE_NEEDED) return handshakeFault(statusText(st));
      // Bytes left over from the step may already hold the next message, so the socket is read
      // only when none are left.
      if (in_.empty()) {
        if (auto rd = receive(); !rd) return rd;
      }
    }
    // WriteSome needs these sizes for each record's header, trailer and largest payload.
    st = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK) return handshakeFault(statusText(st));
    return {};
  }

  // The certificate the server presented.
  base::Result<Cert> ServerCertificate() {
    // The context the query returns belongs to the caller and is freed through Cert.
    const CERT_CONTEXT* cert = nullptr;
    SECURITY_STATUS st = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (st != SEC_E_OK || cert == nullptr) {
      return base::Fail("tls: failed to verify certificate: the server sent no certificate");
    }
    return Cert(cert);
  }

  // Order of work: hand out decrypted bytes left from before, then report eof after close_notify,
  // then decrypt what is in in_, and only then read the socket.
  std::size_t ReadSome(void* data, std::size_t size, error_code& ec) override {
    ec = {};
    for (;;) {
      if (plainPos_ < plain_.size()) {
        std::size_t n = std::min(size, plain_.size() - plainPos_);
        std::memcpy(data, plain_.data() + plainPos_, n);
        plainPos_ += n;
        return n;
      }
      if (closed_) {
        ec = net::error::eof;
        return 0;
      }
      if (!in_.empty()) {
        // DecryptMessage works in place on in_ and retypes the four buffers as header, data,
        // trailer and any extra bytes of the next record.
        SecBuffer b[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS st = DecryptMessage(&context_, &desc, 0, nullptr);
        if (st == SEC_E_OK) {
          plain_.clear();
          plainPos_ = 0;
          std::size_t extra = 0;
          for (const SecBuffer& s : b) {
            if (s.BufferType == SECBUFFER_DATA && s.pvBuffer != nullptr) {
              // The plaintext points into in_, so it is copied out before in_ is trimmed below.
              plain_.assign(static_cast<const char*>(s.pvBuffer), s.cbBuffer);
            } else if (s.BufferType == SECBUFFER_EXTRA) {
              extra = s.cbBuffer;
            }
          }
          // Only the extra bytes stay, e.g. 1000 bytes in in_ with 300 extra: the first 700 were
          // this record and are dropped.
          in_.erase(0, in_.size() - std::min(extra, in_.size()));
          continue;
        }
        if (st == SEC_I_CONTEXT_EXPIRED) {  // close_notify
          closed_ = true;
          continue;
        }
        if (st != SEC_E_INCOMPLETE_MESSAGE) {
          // Renegotiation included: the server never asks for it.
          ec = statusCode(st);
          return 0;
        }
      }
      // A socket eof here becomes kStreamTruncated, because the peer closed without sending
      // close_notify.
      if (auto rd = receive(ec); !rd) return 0;
    }
  }

  // One record per call: at most cbMaximumMessage bytes are taken, and the return tells the caller
  // how many, so it writes the rest again.
  std::size_t WriteSome(const void* data, std::size_t size, error_code& ec) override {
    ec = {};
    const std::size_t n = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
    // Room for header, payload and trailer in one buffer, laid out as EncryptMessage expects.
    std::string buf(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
    std::memcpy(buf.data() + sizes_.cbHeader, data, n);
    SecBuffer b[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
        {static_cast<unsigned long>(n), SECBUFFER_DATA, buf.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + sizes_.cbHeader + n},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS st = EncryptMessage(&context_, 0, &desc, 0);
    if (st != SEC_E_OK) {
      ec = statusCode(st);
      return 0;
    }
    // The trailer may be shorter than its room: the record is the three parts in a row.
    std::memmove(buf.data() + b[0].cbBuffer, b[1].pvBuffer, b[1].cbBuffer);
    std::memmove(buf.data() + b[0].cbBuffer + b[1].cbBuffer, b[2].pvBuffer, b[2].cbBuffer);
    wire_.Write(buf.data(), b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer, ec);
    // The count is of the caller's plaintext bytes, not of the bytes written to the wire.
    return ec ? 0 : n;
  }

  bool Truncated(const error_code& ec) const override { return ec == kStreamTruncated; }

 private:
  static std::unexpected<base::Error> handshakeFault(const std::string& why) {
    return base::Fail("tls: handshake failed: " + why);
  }

  // More bytes from the socket into in_; the end of the stream is a truncation.
  bool receive(error_code& ec) {
    // One full record fits, so each read can complete a record that is waiting.
    char buf[kReadChunk];
    std::size_t n = wire_.ReadSome(buf, sizeof buf, ec);
    if (ec == net::error::eof) ec = kStreamTruncated;
    if (ec) return false;
    in_.append(buf, n);
    return true;
  }
  // For the handshake, a peer that closed the socket reads as "EOF", the same word the OpenSSL
  // build gives.
  base::Status receive() {
    error_code ec;
    if (receive(ec)) return {};
    if (ec == kStreamTruncated) return handshakeFault("EOF");
    return handshakeFault(base::LowerFirst(ec.message()));
  }

  Wire& wire_;
  CredHandle credentials_{};
  bool haveCredentials_ = false;
  CtxtHandle context_{};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;     // received bytes not yet decrypted
  std::string plain_;  // decrypted bytes not yet read
  // The offset in plain_ of the next byte ReadSome hands out.
  std::size_t plainPos_ = 0;
  // Set at close_notify; ReadSome then answers eof once plain_ is used up.
  bool closed_ = false;
};

class SchannelContext final : public Context {
 public:
  base::Status Load(const std::string& caFile, Roots roots) {
    // With no CA file, caStore_ stays empty and caFileOnly_ false, so kCAFileOnly without a file
    // trusts the system's roots, as the header says.
    if (caFile.empty()) return {};
    caFileOnly_ = roots == Roots::kCAFileOnly;
    auto fault = [&](const std::string& why) {
      return base::Fail("tls: reading CA file " + base::Quote(caFile) + ": " + why);
    };
    auto data = base::FileSystem::Default()->ReadFile(caFile);
    if (!data) return fault(data.error().text());
    caStore_.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!caStore_) return fault(base::WinErrorText(GetLastError()));
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    int count = 0;
    // Each BEGIN/END block is decoded in turn; text between blocks is skipped, and a BEGIN with no
    // END ends the scan.
    for (std::size_t pos = 0;;) {
      const std::size_t begin = data->find(kBegin, pos);
      if (begin == std::string::npos) break;
      std::size_t end = data->find(kEnd, begin);
      if (end == std::string::npos) break;
      end += kEnd.size();
      const char* pem = data->data() + begin;
      const auto pemSize = static_cast<DWORD>(end - begin);
      DWORD size = 0;
      // The first call only measures the decoded size; the second decodes into a buffer of that
      // size.
      if (!CryptStringToBinaryA(pem, pemSize, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                nullptr)) {
        return fault("malformed PEM certificate");
      }
      std::vector<BYTE> der(size);
      if (!CryptStringToBinaryA(pem, pemSize, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                nullptr) ||
          !CertAddEncodedCertificateToStore(caStore_.get(), X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        return fault("malformed certificate: " + base::WinErrorText(GetLastError()));
      }
      ++count;
      pos = end;
    }
    // A file with no block at all is refused, like the OpenSSL build's empty CA file.
    if (count == 0) return fault("no certificate found");
    return {};
  }

  base::Result<std::unique_ptr<Connection>> Handshake(Wire& wire,
                                                      const std::string& host) override {
    error_code ec;
    // A string that parses as an address is checked by address later and gets no server name in
    // the handshake.
    const net::ip::address addr = net::ip::make_address(host, ec);
    const bool isAddress = !ec;
    std::wstring wideHost;
    if (!isAddress) {
      auto w = base::Widen(host);
      if (!w) return base::Fail("tls: handshake failed: host name is not valid UTF-8");
      wideHost = std::move(*w);
    }
    auto conn = std::make_unique<SchannelConnection>(wire);
    // The connection is only returned after verify() passes, so no application data goes out
    // before the certificate is accepted.
    if (auto st = conn->Handshake(wideHost); !st) return std::unexpected(st.error());
    auto cert = conn->ServerCertificate();
    if (!cert) return std::unexpected(cert.error());
    std::vector<unsigned char> addrBytes;
    if (isAddress) {
      if (addr.is_v4()) {
        auto b = addr.to_v4().to_bytes();
        addrBytes.assign(b.begin(), b.end());
      } else {
        auto b = addr.to_v6().to_bytes();
        addrBytes.assign(b.begin(), b.end());
      }
    }
    if (auto st = verify(cert->get(), wideHost, addrBytes); !st) return std::unexpected(st.error());
    return conn;
  }

 private:
  // The chain of `cert` (with the certificates the server sent, and the CA file's) ends at
  // a trusted root or at one of the CA file's certificates, has no fault, and names the
  // host (`wideHost`) or the address (`addr`).
  base::Status verify(const CERT_CONTEXT* cert, std::wstring& wideHost,
                      const std::vector<unsigned char>& addr) {
    auto fault = [](const std::string& why) {
      return base::Fail("tls: failed to verify certificate: " + why);
    };
    // The collection joins the certificates the server sent with the CA file's, so the chain
    // engine can find intermediates and roots in either besides the system's stores.
    Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra) return fault(base::WinErrorText(GetLastError()));
    CertAddStoreToCollection(extra.get(), cert->hCertStore, 0, 0);
    if (caStore_) CertAddStoreToCollection(extra.get(), caStore_.get(), 0, 0);

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // Asking for server authentication makes a chain without that usage show
    // CERT_TRUST_IS_NOT_VALID_FOR_USAGE.
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* raw = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, extra.get(), &para, 0, nullptr, &raw)) {
      return fault(base::WinErrorText(GetLastError()));
    }
    Chain chain(raw);
    // A chain with no element has no root to check, and is refused in the words used for a missing
    // issuer.
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
      return fault("unable to get local issuer certificate");
    }
    DWORD errors = chain->TrustStatus.dwErrorStatus;
    // A root of the CA file is trusted as if the system trusted it.
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The last element of the first simple chain is the root the engine reached.
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    bool caFileRoot = false;
    if (caStore_) {
      const CERT_CONTEXT* found = CertFindCertificateInStore(caStore_.get(), X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, root, nullptr);
      if (found != nullptr) {
        CertFreeCertificateContext(found);
        // caFileRoot is true only when the system itself did not trust that root; then the policy
        // below is told to accept an unknown root too.
        caFileRoot = (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0;
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
      } else if (caFileOnly_ &&
                 (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0) {
        // A root the system trusts is not enough when the CA file stands in its place.
        errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
      }
    }
    // Faults of the chain are reported before the policy runs, in the same words as the OpenSSL
    // build.
    if (auto why = chainFault(chain.get(), errors); !why.empty()) return fault(why);

    // The SSL policy checks the host name and its own view of the chain; its verdict is mapped
    // below to the same words as chainFault.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // An address is matched below, against the addresses the certificate names.
    ssl.pwszServerName = addr.empty() ? wideHost.data() : nullptr;
    constexpr DWORD kIgnoreUnknownCA = 0x00000100;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA
    if (caFileRoot) ssl.fdwChecks = kIgnoreUnknownCA;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    // Both the flag and the extra check are relaxed only for a root from the CA file, never for
    // other unknown roots.
    policy.dwFlags = caFileRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
      return fault(base::WinErrorText(GetLastError()));
    }
    switch (static_cast<HRESULT>(status.dwError)) {
      case S_OK:
        break;
      case static_cast<HRESULT>(CERT_E_CN_NO_MATCH):
        return fault("hostname mismatch");
      case static_cast<HRESULT>(CERT_E_EXPIRED):
        return fault("certificate has expired");
      case static_cast<HRESULT>(CERT_E_UNTRUSTEDROOT):
      case static_cast<HRESULT>(CERT_E_CHAINING):
        return fault("unable to get local issuer certificate");
      case static_cast<HRESULT>(CERT_E_WRONG_USAGE):
        return fault("unsupported certificate purpose");
      default:
        return fault(base::WinErrorText(status.dwError));
    }
    // The policy was given no server name for an address, so the address is matched here against
    // the certificate's IP entries.
    if (!addr.empty() && !namesAddress(cert, addr)) return fault("IP address mismatch");
    return {};
  }

  // Holds the CA file's certificates; empty when no CA file was given.
  Store caStore_;
  bool caFileOnly_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Context>> Context::New(const std::string& caFile, Roots roots) {
  auto ctx = std::make_unique<SchannelContext>();
  if (auto st = ctx->Load(caFile, roots); !st) return std::unexpected(st.error());
  return ctx;
}

}  // namespace tls
