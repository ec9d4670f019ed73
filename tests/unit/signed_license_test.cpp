// Signed license envelopes: signing, the checks at load, key rotation and binding.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "crypto/base64url.hpp"
#include "crypto/es256.hpp"
#include "license/signed.hpp"

namespace {

// The payload every test signs; RoundTripAndRotation expects the envelope's payload member to
// decode back to exactly these bytes.
constexpr std::string_view kLicense =
    R"({"id":"L-1","product":"cad","type":"floating","seats":3,"expires":"2099-12-31"})";

// Two fresh key pairs per test. Key a signs the envelopes. Key b is the second key in rotation,
// and in BindingAndSigningRules it only supplies a key ID used as a server ID.
struct Keys {
  crypto::PrivateKey a = *crypto::PrivateKey::Generate();
  crypto::PrivateKey b = *crypto::PrivateKey::Generate();
};

// Signs kLicense, bound to the given servers if there are any; a signing failure is reported with
// its error text through a non-fatal expectation.
std::string Sign(const crypto::PrivateKey& key, std::vector<std::string> servers = {}) {
  auto env = license::SignLicense(key, kLicense, servers);
  EXPECT_TRUE(env) << env.error().text();
  return *env;
}

boost::json::object Envelope(const std::string& text) {
  return boost::json::parse(text).as_object();
}

// Returns the envelope text with one member set to a string and every other member kept, so each
// case changes exactly one thing.
std::string With(const std::string& text, std::string_view member, std::string_view value) {
  auto obj = Envelope(text);
  obj[member] = value;
  return boost::json::serialize(obj);
}

TEST(SignedLicense, RoundTripAndRotation) {
  Keys k;
  std::string env = Sign(k.a);
  auto obj = Envelope(env);
  EXPECT_EQ(obj.at("format").as_string(), "calvorent-license/2");
  EXPECT_EQ(obj.at("alg").as_string(), "ES256");
  EXPECT_EQ(obj.at("kid").as_string(), k.a.Public().Kid());
  EXPECT_EQ(*crypto::Base64UrlDecode(obj.at("payload").as_string()), kLicense);

  // With both keys trusted (rotation), licenses of either key open; with only the new
  // key, the old key's licenses are unknown.
  std::vector<crypto::PublicKey> both{k.a.Public(), k.b.Public()};
  // The empty third argument is the server ID; an envelope signed without servers opens with it
  // and reports bound as false.
  auto opened = license::OpenSignedLicense(env, both, "");
  ASSERT_TRUE(opened) << opened.error().error;
  EXPECT_EQ(opened->payload, kLicense);
  EXPECT_FALSE(opened->bound);
  EXPECT_TRUE(license::OpenSignedLicense(Sign(k.b), both, ""));
  std::vector<crypto::PublicKey> onlyB{k.b.Public()};
  // This envelope was signed by a while only b is trusted, and the expected reason is UnknownKey
  // rather than BadSignature.
  auto refused = license::OpenSignedLicense(env, onlyB, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, license::Rejection::UnknownKey);
}

TEST(SignedLicense, AnyChangedByteFails) {
  Keys k;
  std::string env = Sign(k.a);
  std::vector<crypto::PublicKey> keys{k.a.Public()};
  auto obj = Envelope(env);
  for (std::string member : {"payload", "signature", "kid"}) {
    std::string value(obj.at(member).as_string());
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string changed = value;
      // Every position gets a different character: an A becomes B and anything else becomes A. For
      // example "xAb" yields "AAb", "xBb" and "xAA".
      changed[i] = changed[i] == 'A' ? 'B' : 'A';
      auto r = license::OpenSignedLicense(With(env, member, changed), keys, "");
      EXPECT_FALSE(r) << member << " byte " << i;
    }
  }
  // The prefix is part of what was signed: a signature over the bare payload fails.
  std::string payload(obj.at("payload").as_string());
  // Signs the encoded payload text with the trusted key. The kid still matches and the signature
  // is well formed, so the rejection expected is BadSignature.
  auto bare = k.a.Sign(payload);
  auto r =
      license::OpenSignedLicense(With(env, "signature", crypto::Base64UrlEncode(*bare)), keys, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, license::Rejection::BadSignature);
}

TEST(SignedLicense, MalformedEnvelopesNameTheirFault) {
  Keys k;
  std::string env = Sign(k.a);
  std::vector<crypto::PublicKey> keys{k.a.Public()};
  auto obj = Envelope(env);
  auto without = [&](std::string_view member) {
    auto o = obj;
    o.erase(member);
    return boost::json::serialize(o);
  };
  struct Case {
    std::string name, text;
    license::Rejection reason;
    std::string error;
  };
  // Each case pairs a text with its Rejection and a piece of the error message; a plain license
  // with no envelope is Unsigned, not Malformed.
  const Case cases[] = {
      {"unsigned", std::string(kLicense), license::Rejection::Unsigned, "license is not signed"},
      {"not JSON", "{\"format\":", license::Rejection::Malformed, "envelope is not JSON"},
      {"array", "[1]", license::Rejection::Malformed, "envelope is not a JSON object"},
      {"format", With(env, "format", "calvorent-license/3"), license::Rejection::Malformed,
       "unknown format \"calvorent-license/3\""},
      {"alg", With(env, "alg", "none"), license::Rejection::Malformed, "unknown alg \"none\""},
      {"no alg", without("alg"), license::Rejection::Malformed, "envelope has no \"alg\""},
      {"no signature", without("signature"), license::Rejection::Malformed,
       "envelope has no \"signature\""},
      {"payload base64", With(env, "payload", "a+b"), license::Rejection::Malformed,
       "envelope payload: invalid base64"},
      {"short signature", With(env, "signature", "AAAA"), license::Rejection::Malformed,
       "not 64 bytes"},
      {"unknown key", With(env, "kid", "0000000000000000"), license::Rejection::UnknownKey,
       "unknown vendor key ID \"0000000000000000\""},
  };
  for (const auto& c : cases) {
    auto r = license::OpenSignedLicense(c.text, keys, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
    // The message only has to contain the expected piece, so a case such as "not 64 bytes" leaves
    // the rest of the wording free.
    EXPECT_NE(r.error().error.find(c.error), std::string::npos)
        << c.name << ": " << r.error().error;
  }
  // A kid of the wrong JSON type is checked against its full message, which names the type found
  // and the type required.
  auto typed = obj;
  typed["kid"] = 5;
  auto r = license::OpenSignedLicense(boost::json::serialize(typed), keys, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, "envelope \"kid\" is a number, not a string");
}

TEST(SignedLicense, BindingAndSigningRules) {
  Keys k;
  std::vector<crypto::PublicKey> keys{k.a.Public()};
  // The key ID of b has the form of a server ID and stands for this server below; the first entry
  // stands for some other server.
  std::string mine = k.b.Public().Kid();
  std::string bound = Sign(k.a, {"0123456789abcdef", mine});
  auto ok = license::OpenSignedLicense(bound, keys, mine);
  ASSERT_TRUE(ok) << ok.error().error;
  EXPECT_TRUE(ok->bound);
  EXPECT_EQ(ok->servers, (std::vector<std::string>{"0123456789abcdef", mine}));
  // Opening on a server that is not in the list gives NotBound, a reason distinct from the key and
  // signature failures.
  auto other = license::OpenSignedLicense(bound, keys, "fedcba9876543210");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().reason, license::Rejection::NotBound);
  // An unbound license opens on any server.
  EXPECT_TRUE(license::OpenSignedLicense(Sign(k.a), keys, "fedcba9876543210"));

  // Signing checks its inputs and refuses each of these: a server ID with upper-case letters, a
  // seats value that is a string, a version member, and a non-string entry in a hand-written
  // servers member.
  std::vector<std::string> badKid{"ABCDEF0123456789"};
  EXPECT_FALSE(license::SignLicense(k.a, kLicense, badKid));
  EXPECT_FALSE(license::SignLicense(k.a, R"({"id":"x","seats":"many"})", {}));
  EXPECT_FALSE(license::SignLicense(k.a, R"({"id":"x","version":2})", {}));
  auto hand = license::SignLicense(k.a, R"({"id":"x","servers":[1]})", {});
  ASSERT_FALSE(hand);
  EXPECT_NE(hand.error().text().find("servers"), std::string::npos);
  // --server replaces a "servers" member of any letter case.
  auto replaced = license::SignLicense(k.a, R"({"id":"x","Servers":["0000000000000000"]})",
                                       std::vector<std::string>{mine});
  // The hand-written ID is dropped, not merged: the opened list holds only the ID given to
  // SignLicense.
  ASSERT_TRUE(replaced);
  auto opened = license::OpenSignedLicense(*replaced, keys, mine);
  ASSERT_TRUE(opened) << opened.error().error;
  EXPECT_EQ(opened->servers, std::vector<std::string>{mine});
}

}  // namespace
