// ES256 keys, signatures, key IDs, base64url and compact tokens, checked against the
// openssl command-line tool where an independent answer exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/base64url.hpp"
#include "crypto/es256.hpp"
#include "crypto/jws.hpp"

namespace fs = std::filesystem;

namespace {

// Runs cmd through the shell and returns all it writes to standard output. If popen fails, the
// result is an empty string. A non-zero exit status is recorded as a non-fatal test failure that
// names the command.
std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  // pclose yields the command's exit status, so a failing openssl step is reported here even
  // though the caller only looks at files.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Reads the whole file as raw bytes. A file that could not be opened gives an empty string, not an
// error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own scratch folder for openssl inputs and outputs. The folder name combines
// the run's random seed and the test name, so different tests, and runs with different seeds, use
// separate folders.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("crypto_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Any leftover folder of the same name is cleared before it is recreated, so stale files from
    // an earlier run are never read as fresh output.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Runs an openssl command in the scratch folder and returns the named output file.
  std::string Openssl(const std::string& args, const std::string& outName) {
    // Standard error is discarded and the exit status is only checked inside RunShell. A failed
    // command therefore shows up to the caller as a missing or empty output file.
    RunShell("cd '" + dir_.string() + "' && openssl " + args + " 2>/dev/null");
    return Slurp(dir_ / outName);
  }
  fs::path dir_;
};

// Each case holds raw bytes, their unpadded URL-safe form and their padded standard form. All four
// encode and decode directions must round-trip. The last case is built with an explicit length so
// its zero byte is kept.
TEST(Base64Url, KnownVectorsAndStrictness) {
  struct Case {
    std::string bytes, url, std;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_", "+/+/"},
      {std::string("\0\x01", 2), "AAE", "AAE="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(crypto::Base64Encode(c.bytes), c.std);
    auto u = crypto::Base64UrlDecode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(*u, c.bytes);
    auto s = crypto::Base64Decode(c.std);
    ASSERT_TRUE(s) << c.std;
    EXPECT_EQ(*s, c.bytes);
  }
  // Padding, the other alphabet, white space, a lone symbol and stray low bits all fail.
  for (std::string bad : {"Zg==", "+/+/", "Zm 9v", "Z", "Zh", "Zm9=", "Zm9v\n"}) {
    // The URL decoder rejects padding, the + and / symbols, spaces and newlines, and a single
    // leftover character. It also rejects a last character whose unused low bits are set, as in
    // "Zh".
    EXPECT_FALSE(crypto::Base64UrlDecode(bad)) << bad;
  }
  // Unlike the URL decoder, the standard decoder skips line breaks. It still rejects a wrong
  // amount of padding, data after padding, and URL-alphabet symbols.
  EXPECT_EQ(*crypto::Base64Decode("Zm9v\nYmFy\n"), "foobar");
  for (std::string bad : {"Zg=", "Z===", "Zg==Zg==", "-_-_"}) {
    EXPECT_FALSE(crypto::Base64Decode(bad)) << bad;
  }
}

// A new key must sign and verify. Its PEM forms must read back into keys with the same key ID and
// public DER. A signature from the re-read private key must verify under the re-read public key.
TEST_F(CryptoTest, SignVerifyRoundTripAndPemRoundTrip) {
  auto key = crypto::PrivateKey::Generate();
  ASSERT_TRUE(key) << key.error().text();
  auto sig = key->Sign("calvorent-license/2.payload");
  ASSERT_TRUE(sig);
  // Signatures have a fixed size, which the truncated and all-zero cases below rely on.
  ASSERT_EQ(sig->size(), crypto::kSignatureSize);
  EXPECT_TRUE(key->Public().Verify("calvorent-license/2.payload", *sig));

  auto again = crypto::PrivateKey::FromPem(key->ToPem());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Public().Kid(), key->Public().Kid());
  auto pub = crypto::PublicKey::FromPem(key->Public().ToPem());
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(pub->Der(), key->Public().Der());
  EXPECT_TRUE(
      pub->Verify("calvorent-license/2.payload", *again->Sign("calvorent-license/2.payload")));

  // Another key's signature, a changed message and any changed signature byte all fail.
  auto other = crypto::PrivateKey::Generate();
  EXPECT_FALSE(other->Public().Verify("calvorent-license/2.payload", *sig));
  EXPECT_FALSE(pub->Verify("calvorent-license/2.paylaod", *sig));
  EXPECT_FALSE(pub->Verify("", *sig));
  EXPECT_FALSE(pub->Verify("calvorent-license/2.payload", sig->substr(0, 63)));
  EXPECT_FALSE(pub->Verify("calvorent-license/2.payload", std::string(64, '\0')));
  // Flipping the lowest bit of every seventh byte, starting at byte 0, samples positions across
  // the whole signature without trying each one. Every changed copy must fail.
  for (std::size_t i = 0; i < sig->size(); i += 7) {
    std::string changed = *sig;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(pub->Verify("calvorent-license/2.payload", changed)) << "byte " << i;
  }
}

// The key ID must equal the first 16 characters of openssl's hex SHA-256 over the DER public key.
// With -r, dgst prints the digest before anything else on the line, so that prefix is digest text
// alone.
TEST_F(CryptoTest, ReadsOpensslKeysAndKidMatchesOpensslDigest) {
  std::string keyPem =
      Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem", "k.pem");
  std::string pubPem = Openssl("pkey -in k.pem -pubout -out p.pem", "p.pem");
  auto key = crypto::PrivateKey::FromPem(keyPem);
  ASSERT_TRUE(key) << key.error().text();
  auto pub = crypto::PublicKey::FromPem(pubPem);
  ASSERT_TRUE(pub) << pub.error().text();
  // Writing the read public key back out must reproduce openssl's PEM file byte for byte, trailing
  // newline included.
  EXPECT_EQ(pub->ToPem(), pubPem);
  std::string digest =
      RunShell("cd '" + dir_.string() +
               "' && openssl pkey -pubin -in p.pem -outform DER | openssl dgst -sha256 -r");
  EXPECT_EQ(pub->Kid(), digest.substr(0, 16));
  EXPECT_EQ(key->Public().Kid(), pub->Kid());

  // openssl reads the private key we write and finds the same public key.
  std::ofstream(dir_ / "mine.pem") << key->ToPem();
  // openssl must read the private key this code writes and derive the same public key it
  // generated, which ties the written PEM to a reader outside this code.
  RunShell("cd '" + dir_.string() + "' && openssl pkey -in mine.pem -pubout -out mine.pub");
  EXPECT_EQ(Slurp(dir_ / "mine.pub"), pubPem);
}

TEST_F(CryptoTest, MalformedKeysNameTheirFault) {
  std::string p384 =
      Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out a.pem", "a.pem");
  std::string p384pub = Openssl("pkey -in a.pem -pubout -out a.pub", "a.pub");
  std::string ed = Openssl("genpkey -algorithm ED25519 -out e.pem", "e.pem");
  std::string edpub = Openssl("pkey -in e.pem -pubout -out e.pub", "e.pub");
  std::string good =
      Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out g.pem", "g.pem");
  std::string goodpub = Openssl("pkey -in g.pem -pubout -out g.pub", "g.pub");
  // openssl ec rewrites the key in SEC1 form, and pkcs8 -topk8 with a password encrypts it. The
  // two asserts check the PEM labels, so the cases below really test those formats.
  std::string sec1 = Openssl("ec -in g.pem -out s.pem", "s.pem");
  std::string enc = Openssl("pkcs8 -topk8 -in g.pem -passout pass:x -out x.pem", "x.pem");
  ASSERT_NE(sec1.find("EC PRIVATE KEY"), std::string::npos);
  ASSERT_NE(enc.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  std::string truncatedPub = goodpub;
  // Removing 8 characters right after the first line break cuts into the base64 body. Eight base64
  // characters are six whole bytes, so the text still decodes and only the DER inside is damaged.
  truncatedPub.replace(truncatedPub.find('\n') + 1, 8, "");

  // What each reader says; an empty text means the reader accepts the key.
  struct Case {
    // Expected messages are matched as substrings of the error text, so they pin the key words
    // without fixing the full wording.
    std::string name, text, wantPublic, wantPrivate;
  };
  const std::string kPubForPriv = "public key where a private key belongs";
  const std::string kPrivForPub = "private key where a public key belongs";
  // The expectations put the framing checks first (not PEM, no END line, bad base64), then the PEM
  // label, then key type and curve. A public reader given a private PEM, or the reverse, reports
  // the mix-up even when the DER is damaged, as in the truncated case.
  const Case cases[] = {
      {"empty", "", "not PEM", "not PEM"},
      {"json", "{\"id\":\"x\"}", "not PEM", "not PEM"},
      {"no end line", "-----BEGIN PUBLIC KEY-----\nAAAA\n", "no -----END PUBLIC KEY-----",
       "no -----END PUBLIC KEY-----"},
      {"bad base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
       "invalid base64", "invalid base64"},
      {"truncated DER", truncatedPub, "malformed public key", kPubForPriv},
      {"good public", goodpub, "", kPubForPriv},
      {"good private", good, kPrivForPub, ""},
      {"P-384", p384pub, "wrong curve secp384r1, want P-256", kPubForPriv},
      {"P-384 private", p384, kPrivForPub, "wrong curve secp384r1"},
      {"Ed25519", edpub, "not an EC key (ED25519)", kPubForPriv},
      {"Ed25519 private", ed, kPrivForPub, "not an EC key"},
      {"SEC1", sec1, kPrivForPub, "not PKCS#8"},
      {"encrypted", enc, kPrivForPub, "encrypted private key"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "not a public key (PEM holds \"CERTIFICATE\"",
       "not a private key (PEM holds \"CERTIFICATE\""},
  };
  // The ASSERT_FALSE lines stop the test at the first wrongly accepted key, before error() is read
  // from a result that holds a key. The streamed error text after EXPECT_TRUE is evaluated only
  // when that check fails.
  for (const auto& c : cases) {
    auto pub = crypto::PublicKey::FromPem(c.text);
    if (c.wantPublic.empty()) {
      EXPECT_TRUE(pub) << c.name << ": " << pub.error().text();
    } else {
      ASSERT_FALSE(pub) << c.name;
      EXPECT_NE(pub.error().text().find(c.wantPublic), std::string::npos)
          << c.name << ": " << pub.error().text();
    }
    auto priv = crypto::PrivateKey::FromPem(c.text);
    if (c.wantPrivate.empty()) {
      EXPECT_TRUE(priv) << c.name << ": " << priv.error().text();
    } else {
      ASSERT_FALSE(priv) << c.name;
      EXPECT_NE(priv.error().text().find(c.wantPrivate), std::string::npos)
          << c.name << ": " << priv.error().text();
    }
  }
}

// A header and claims are signed into a compact token. The first part must be the URL-safe base64
// of the exact header bytes, and verification must return both texts unchanged.
TEST_F(CryptoTest, JwsCompactSignParseAndTamper) {
  auto key = crypto::PrivateKey::Generate();
  ASSERT_TRUE(key);
  std::string header = R"({"alg":"ES256","kid":"k","typ":"calvorent-lease+jwt"})";
  std::string claims = R"({"lease_id":"abc","pid":7})";
  auto token = crypto::JwsSign(*key, header, claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->substr(0, token->find('.')), crypto::Base64UrlEncode(header));
  auto parts = crypto::JwsVerify(key->Public(), *token);
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(parts->header, header);
  EXPECT_EQ(parts->payload, claims);

  // Each character in turn is replaced by 'A', or by 'B' where it already is 'A'. Every such
  // change must break verification, whether it lands in the header, the payload, a dot or the
  // signature.
  for (std::size_t i = 0; i < token->size(); ++i) {
    std::string changed = *token;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(crypto::JwsVerify(key->Public(), changed)) << "position " << i;
  }
  auto other = crypto::PrivateKey::Generate();
  EXPECT_FALSE(crypto::JwsVerify(other->Public(), *token));
  // JwsParse on its own must reject an empty token, too few or too many dots, empty parts, and the
  // last case with three non-empty parts.
  for (std::string bad : {"", "a.b", "a.b.c.d", "..", "e30.e30.AAAA"}) {
    EXPECT_FALSE(crypto::JwsParse(bad)) << bad;
  }
}

}  // namespace
