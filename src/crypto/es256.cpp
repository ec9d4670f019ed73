// The platform-independent half of the keys: PEM framing and key IDs.
#include <string>

#include "base/strings.hpp"
#include "crypto/base64url.hpp"
#include "crypto/es256.hpp"

namespace crypto {
namespace {

struct Pem {
  std::string label;
  std::string der;
};

// The first PEM block of `text`; text around it is ignored, as openssl does.
base::Result<Pem> ParsePem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  // Only the first BEGIN line counts; any text before it is ignored.
  std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return base::Fail("not PEM (no -----BEGIN line)");
  std::size_t labelStart = begin + kBegin.size();
  std::size_t labelEnd = text.find(kDashes, labelStart);
  std::size_t eol = text.find('\n', labelStart);
  // The label must end before the line does; for example "-----BEGIN PUBLIC KEY" with its closing
  // dashes on the next line fails.
  if (labelEnd == std::string_view::npos || (eol != std::string_view::npos && eol < labelEnd)) {
    return base::Fail("not PEM (malformed -----BEGIN line)");
  }
  Pem pem;
  pem.label = std::string(text.substr(labelStart, labelEnd - labelStart));
  // The END line must carry the same label as the BEGIN line.
  std::string end = "-----END " + pem.label + "-----";
  std::size_t bodyStart = labelEnd + kDashes.size();
  std::size_t endPos = text.find(end, bodyStart);
  if (endPos == std::string_view::npos) return base::Fail("not PEM (no " + end + " line)");
  // The body runs from the end of the BEGIN line to the END line; Base64Decode skips its line
  // breaks.
  auto der = Base64Decode(text.substr(bodyStart, endPos - bodyStart));
  if (!der) return base::Fail(base::Error::Prefix("not PEM (body)", der.error()));
  // A body that decodes to nothing is refused here rather than passed on to the DER parsers.
  if (der->empty()) return base::Fail("not PEM (empty body)");
  pem.der = std::move(*der);
  return pem;
}

std::string ToPemText(std::string_view label, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Writes lines of 64 characters; append clamps the last line to whatever is left, for example 28
  // characters out of 92.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

bool IsPrivateLabel(std::string_view label) {
  // Matches "PRIVATE KEY", "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" alike.
  return label.ends_with("PRIVATE KEY");
}

}  // namespace

base::Result<PublicKey> PublicKey::FromPem(std::string_view text) {
  auto pem = ParsePem(text);
  if (!pem) return std::unexpected(pem.error());
  // A private key is named as such before the general wrong-label message.
  if (IsPrivateLabel(pem->label)) return base::Fail("private key where a public key belongs");
  if (pem->label != "PUBLIC KEY") {
    return base::Fail("not a public key (PEM holds \"" + pem->label + "\", want \"PUBLIC KEY\")");
  }
  return FromDer(pem->der);
}

std::string PublicKey::ToPem() const {
  return ToPemText("PUBLIC KEY", Der());
}

// 8 of the 32 digest bytes become 16 lowercase hex digits.
std::string PublicKey::Kid() const {
  const std::string digest = Sha256(Der());
  return base::Hex(std::string_view(digest).substr(0, 8));
}

base::Result<PrivateKey> PrivateKey::FromPem(std::string_view text) {
  auto pem = ParsePem(text);
  if (!pem) return std::unexpected(pem.error());
  // Only unencrypted PKCS#8 is read; the other labels commonly met are each named along with what
  // to do about them.
  if (pem->label == "PRIVATE KEY") return FromDer(pem->der);
  if (pem->label == "PUBLIC KEY") return base::Fail("public key where a private key belongs");
  if (pem->label == "ENCRYPTED PRIVATE KEY") {
    return base::Fail("encrypted private key (store it unencrypted, PKCS#8)");
  }
  if (pem->label == "EC PRIVATE KEY") {
    return base::Fail(
        "EC PRIVATE KEY is not PKCS#8 (convert it with: openssl pkcs8 -topk8 -nocrypt)");
  }
  return base::Fail("not a private key (PEM holds \"" + pem->label + "\", want \"PRIVATE KEY\")");
}

std::string PrivateKey::ToPem() const {
  return ToPemText("PRIVATE KEY", Der());
}

}  // namespace crypto
