/*
 * Reads, checks and makes vendor-signed license envelopes. LoadSignedLicense reads a file and
 * hands it to OpenSignedLicense, which checks the envelope members, decodes payload and signature,
 * picks the vendor key by "kid", verifies the signature over SigningInput of the payload text as
 * stored, and only then reads the payload's "servers" binding against the server's key ID; the
 * decoded payload is then parsed as a license. SignLicense runs the other way: it checks the
 * license text, builds the payload, re-reads its binding with the same ReadServers, and signs the
 * same SigningInput bytes that OpenSignedLicense later verifies.
 */
#include "license/signed.hpp"

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "crypto/base64url.hpp"
#include "license/license.hpp"

namespace license {

namespace {

// Returns std::unexpected, which converts to any std::expected whose error type is Refusal, so
// each check below refuses in one line.
std::unexpected<Refusal> Refuse(Rejection r, std::string error) {
  return std::unexpected(Refusal{r, std::move(error)});
}

// The envelope member `name` as a string: exact name, string type.
std::expected<std::string_view, std::string> Member(const boost::json::object& obj,
                                                    std::string_view name) {
  // if_contains matches the key exactly, so a differently cased member counts as absent.
  const boost::json::value* v = obj.if_contains(name);
  if (v == nullptr) return std::unexpected("envelope has no \"" + std::string(name) + "\"");
  if (!v->is_string()) {
    return std::unexpected("envelope \"" + std::string(name) + "\" is a " +
                           base::json::KindName(v->kind()) + ", not a string");
  }
  // The view points into the parsed document, so it is only valid while the caller's `doc` lives.
  return std::string_view(v->get_string());
}

// The payload text stays base64url-encoded here; a payload text "abc" gives kSignedFormat followed
// by ".abc".
std::string SigningInput(std::string_view payloadText) {
  std::string input(kSignedFormat);
  input += '.';
  input += payloadText;
  return input;
}

// The load rules a license text must pass before it is signed or trusted.
base::Status CheckLicenseText(std::string_view text) {
  auto lic = ParseLicense(text);
  // Parse errors pass through unchanged; only the version range gets its own text.
  if (!lic) return std::unexpected(lic.error());
  int64_t v = lic->EffectiveVersion();
  // Both bounds are inclusive: a license whose EffectiveVersion equals Version or MinVersion
  // passes.
  if (v < MinVersion || v > Version) {
    return base::Fail("license version " + std::to_string(v) + " is outside " +
                      std::to_string(MinVersion) + ".." + std::to_string(Version));
  }
  return {};
}

bool IsServersName(std::string_view name) {
  constexpr std::string_view kServers = "servers";
  if (name.size() != kServers.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Folds ASCII letters only, so "Servers" and "SERVERS" match, but bytes outside A..Z are
    // compared as they are.
    char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kServers[i]) return false;
  }
  return true;
}

// The payload's "servers" binding, read by the license field rules; an error text when
// it is not a list of key IDs.
std::expected<void, std::string> ReadServers(std::string_view payload, OpenedLicense& out) {
  auto doc = base::json::ParseWhole(payload);
  // Success with `bound` left false; ParseLicense in LoadSignedLicense rejects such a payload
  // later.
  if (!doc || !doc->is_object()) return {};  // the license rules report it
  const auto* servers = base::json::FindMember(doc->get_object(), "servers");
  // An absent or null "servers" leaves the license unbound.
  if (servers == nullptr || servers->is_null()) return {};
  const base::json::Field fields[] = {base::json::Field::List("servers", &out.servers)};
  if (!base::json::Decode(*doc, fields))
    return std::unexpected("payload \"servers\" is not a list of key IDs");
  for (const auto& s : out.servers) {
    if (!IsKeyID(s)) {
      return std::unexpected("payload \"servers\" holds " + base::Quote(s) +
                             ", not a key ID of 16 lowercase hex digits");
    }
  }
  // Set only after every entry passed IsKeyID; an empty list still sets it, and then
  // OpenSignedLicense refuses it as NotBound whenever `serverKid` is not empty.
  out.bound = true;
  return {};
}

}  // namespace

std::string_view RejectionName(Rejection r) {
  switch (r) {
    case Rejection::Unsigned:
      return "unsigned";
    case Rejection::Malformed:
      return "malformed";
    case Rejection::UnknownKey:
      return "unknown_key";
    case Rejection::BadSignature:
      return "bad_signature";
    case Rejection::NotBound:
      return "not_bound";
  }
  // Reached only by a value outside the enumerators, which no case matches.
  return "malformed";
}

bool IsKeyID(std::string_view kid) {
  // Exactly 16 characters; uppercase hex digits fail the test below.
  if (kid.size() != 16) return false;
  for (char c : kid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<OpenedLicense, Refusal> OpenSignedLicense(
    std::string_view fileText, std::span<const crypto::PublicKey> vendorKeys,
    std::string_view serverKid) {
  auto doc = base::json::ParseWhole(fileText);
  if (!doc) return Refuse(Rejection::Malformed, "envelope is not JSON: " + doc.error().text());
  if (!doc->is_object()) return Refuse(Rejection::Malformed, "envelope is not a JSON object");
  const boost::json::object& obj = doc->get_object();
  // Plain license JSON with none of these three members is Unsigned rather than Malformed; once
  // any one is present, all the others are required.
  if (!obj.contains("format") && !obj.contains("payload") && !obj.contains("signature")) {
    return Refuse(Rejection::Unsigned, "license is not signed");
  }
  auto format = Member(obj, "format");
  if (!format) return Refuse(Rejection::Malformed, format.error());
  if (*format != kSignedFormat) {
    return Refuse(Rejection::Malformed, "unknown format " + base::Quote(*format));
  }
  auto alg = Member(obj, "alg");
  if (!alg) return Refuse(Rejection::Malformed, alg.error());
  if (*alg != kSignedAlg) return Refuse(Rejection::Malformed, "unknown alg " + base::Quote(*alg));
  auto kid = Member(obj, "kid");
  if (!kid) return Refuse(Rejection::Malformed, kid.error());
  auto payloadText = Member(obj, "payload");
  if (!payloadText) return Refuse(Rejection::Malformed, payloadText.error());
  auto sigText = Member(obj, "signature");
  if (!sigText) return Refuse(Rejection::Malformed, sigText.error());

  auto payload = crypto::Base64UrlDecode(*payloadText);
  if (!payload) return Refuse(Rejection::Malformed, "envelope payload: " + payload.error().text());
  auto sig = crypto::Base64UrlDecode(*sigText);
  if (!sig) return Refuse(Rejection::Malformed, "envelope signature: " + sig.error().text());
  // Decoding succeeded but r||s must be exactly kSignatureSize bytes; anything else never reaches
  // Verify.
  if (sig->size() != crypto::kSignatureSize) {
    return Refuse(Rejection::Malformed, "envelope signature is not 64 bytes");
  }

  const crypto::PublicKey* key = nullptr;
  for (const auto& k : vendorKeys) {
    // The loop does not stop at a match, so with two keys of the same ID the last one is used.
    if (k.Kid() == *kid) key = &k;
  }
  if (key == nullptr)
    return Refuse(Rejection::UnknownKey, "unknown vendor key ID " + base::Quote(*kid));
  // Verified over the encoded text as it stands in the file, so any re-encoding of the same
  // payload would not verify.
  if (!key->Verify(SigningInput(*payloadText), *sig)) {
    return Refuse(Rejection::BadSignature,
                  "signature does not verify with vendor key " + std::string(*kid));
  }

  OpenedLicense out;
  out.kid = std::string(*kid);
  // The binding is read only after the signature holds, so only signed bytes decide it.
  if (auto ok = ReadServers(*payload, out); !ok) return Refuse(Rejection::Malformed, ok.error());
  // An empty `serverKid` skips the binding check entirely.
  if (out.bound && !serverKid.empty()) {
    bool named = false;
    for (const auto& s : out.servers)
      named = named || s == serverKid;
    if (!named) {
      return Refuse(Rejection::NotBound,
                    "license is bound to other servers, not " + std::string(serverKid));
    }
  }
  out.payload = std::move(*payload);
  return out;
}

std::expected<SignedFile, SignedLoadError> LoadSignedLicense(
    const std::string& path, std::span<const crypto::PublicKey> vendorKeys,
    std::string_view serverKid, base::FileSystem& fs) {
  auto data = fs.ReadFile(path, base::ReadMode::kRegularOnly);
  // No `reason`: an unreadable file is not a refusal, and the same holds for an invalid payload
  // below.
  if (!data) return std::unexpected(SignedLoadError{std::nullopt, data.error()});
  auto opened = OpenSignedLicense(*data, vendorKeys, serverKid);
  if (!opened) {
    return std::unexpected(
        SignedLoadError{opened.error().reason, base::Error::New(opened.error().error)});
  }
  auto lic = ParseLicense(opened->payload);
  if (!lic) return std::unexpected(SignedLoadError{std::nullopt, lic.error()});
  // The file text is kept as stored beside the parsed license.
  return SignedFile{std::make_shared<const License>(std::move(*lic)), std::move(*data)};
}

base::Result<std::string> SignLicense(const crypto::PrivateKey& key, std::string_view licenseText,
                                      std::span<const std::string> servers) {
  if (auto ok = CheckLicenseText(licenseText); !ok) return std::unexpected(ok.error());
  std::string payload;
  if (servers.empty()) {
    // Signed as written, without the white space around the object.
    std::size_t b = licenseText.find_first_not_of(" \t\r\n");
    std::size_t e = licenseText.find_last_not_of(" \t\r\n");
    payload = std::string(licenseText.substr(b, e - b + 1));
  } else {
    for (const auto& s : servers) {
      // Every server ID is checked before the license text is rewritten.
      if (!IsKeyID(s))
        return base::Fail("server key ID " + base::Quote(s) + " is not 16 lowercase hex digits");
    }
    auto doc = base::json::ParseWhole(licenseText);
    if (!doc || !doc->is_object()) return base::Fail("license is not a JSON object");
    // A copy of the object, so the erases below leave the parsed document alone.
    boost::json::object obj = doc->get_object();
    // A differently cased "servers" would be read too; only the new list may stand.
    for (auto it = obj.begin(); it != obj.end();) {
      // erase returns the next element, so the iterator only advances by hand when nothing was
      // removed.
      it = IsServersName(it->key()) ? obj.erase(it) : it + 1;
    }
    boost::json::array list;
    for (const auto& s : servers)
      list.emplace_back(s);
    obj["servers"] = std::move(list);
    payload = boost::json::serialize(obj);
  }
  OpenedLicense check;
  // Reads the binding exactly as OpenSignedLicense will, so a payload whose "servers" would be
  // refused at load is never signed.
  if (auto ok = ReadServers(payload, check); !ok) return base::Fail(ok.error());
  std::string payloadText = crypto::Base64UrlEncode(payload);
  // Signs the encoded payload, matching what OpenSignedLicense verifies.
  auto sig = key.Sign(SigningInput(payloadText));
  if (!sig) return std::unexpected(sig.error());
  std::string out;
  base::json::Writer(out)
      .BeginObject()
      .Key("format")
      .String(kSignedFormat)
      .Key("alg")
      .String(kSignedAlg)
      .Key("kid")
      .String(key.Public().Kid())
      .Key("payload")
      .String(payloadText)
      .Key("signature")
      .String(crypto::Base64UrlEncode(*sig))
      .EndObject();
  // The newline is outside the JSON, so it does not affect the envelope when it is parsed at load.
  out += '\n';
  return out;
}

}  // namespace license
