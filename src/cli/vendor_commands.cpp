// The vendor's tools: key pairs, signing and checking license files, the server's key
// ID that licenses are bound to, and the keys built into this executable.
#include <iostream>

#include "base/file.hpp"
#include "base/flags.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "license/keys.hpp"
#include "license/license.hpp"
#include "license/signed.hpp"

namespace cli {

namespace {

// Prints "command: msg" to standard error and returns 2, the status used for bad command lines.
int usageError(const std::string& command, const std::string& msg) {
  std::cerr << command << ": " << msg << "\n";
  return 2;
}

}  // namespace

// Creates a vendor key pair as PREFIX.key and PREFIX.pub and prints the public key's ID.
int cmdKeygen(const Args& args) {
  std::string prefix;
  base::FlagSet fs("keygen");
  fs.String("out", &prefix, "", "path prefix of the new key files (PREFIX.key, PREFIX.pub)");
  if (int rc = flagExit(fs.Parse(args)); rc >= 0) return rc;
  if (prefix.empty()) return usageError("keygen", "--out PREFIX is required");
  if (!fs.Args().empty()) return usageError("keygen", "unexpected argument " + fs.Args()[0]);

  std::string keyPath = prefix + ".key", pubPath = prefix + ".pub";
  // Both paths are checked before any key is generated. An existing entry, or any Lstat error
  // other than not-exist, stops the command, so no file is replaced.
  for (const auto& path : {keyPath, pubPath}) {
    if (auto info = base::FileSystem::Default()->Lstat(path);
        info || !base::Is(info.error(), base::ErrNotExist)) {
      std::cerr << "keygen: " << path << " already exists; refusing to overwrite it\n";
      return 1;
    }
  }
  auto key = crypto::PrivateKey::Generate();
  if (!key) {
    std::cerr << "keygen: " << key.error().text() << "\n";
    return 1;
  }
  // The private key is written first. If the public file cannot be written afterwards, the private
  // file is removed so no half pair is left.
  if (auto st = license::CreatePrivateKeyFile(keyPath, *key); !st) {
    std::cerr << "keygen: " << st.error().text() << "\n";
    return 1;
  }
  // WriteNewFile can still report ErrExist if the file appeared after the check above; that case
  // gets the same message as the check.
  if (auto st = base::FileSystem::Default()->WriteNewFile(pubPath, key->Public().ToPem(), 0644);
      !st) {
    std::cerr << "keygen: " << pubPath << ": "
              << (base::Is(st.error(), base::ErrExist) ? "already exists; refusing to overwrite it"
                                                       : st.error().text())
              << "\n";
    (void)base::FileSystem::Default()->RemoveFile(keyPath);
    return 1;
  }
  // The key ID is the only thing written to standard output, so a script can capture it.
  std::cout << key->Public().Kid() << "\n";
  return 0;
}

// Signs one license file with the vendor private key, bound to any --server key IDs, and writes
// the envelope to --out or to standard output.
int cmdSign(const Args& args) {
  std::string keyPath, outPath;
  std::vector<std::string> servers;
  base::FlagSet fs("sign");
  fs.String("key", &keyPath, "", "vendor private key file (PKCS#8 PEM)");
  fs.StringList("server", &servers, "bind the license to this server key ID (repeatable)");
  fs.String("out", &outPath, "", "write the signed license here (default: standard output)");
  if (int rc = flagExit(fs.Parse(args)); rc >= 0) return rc;
  if (keyPath.empty()) return usageError("sign", "--key VENDOR.key is required");
  if (fs.Args().size() != 1) return usageError("sign", "exactly one LICENSE.lic file is required");
  const std::string& licPath = fs.Args()[0];

  auto key = license::LoadPrivateKeyFile(keyPath);
  if (!key) {
    std::cerr << "sign: " << key.error().text() << "\n";
    return 1;
  }
  auto text = base::FileSystem::Default()->ReadFile(licPath);
  if (!text) {
    std::cerr << "sign: " << text.error().text() << "\n";
    return 1;
  }
  auto envelope = license::SignLicense(*key, *text, servers);
  if (!envelope) {
    std::cerr << "sign: " << licPath << ": " << envelope.error().text() << "\n";
    return 1;
  }
  if (outPath.empty()) {
    std::cout << *envelope;
    return 0;
  }
  if (auto st = base::FileSystem::Default()->WriteFile(outPath, *envelope, 0644); !st) {
    std::cerr << "sign: " << st.error().text() << "\n";
    return 1;
  }
  return 0;
}

// Checks each license file against the vendor keys and prints one line per file. Returns 1 if any
// file failed, 2 for usage errors, else 0.
int cmdVerify(const Args& args) {
  std::vector<std::string> keyPaths;
  base::FlagSet fs("verify");
  fs.StringList("vendor-key", &keyPaths, "vendor public key file (repeatable)");
  if (int rc = flagExit(fs.Parse(args)); rc >= 0) return rc;
  if (fs.Args().empty()) return usageError("verify", "at least one FILE.lic is required");

  std::vector<crypto::PublicKey> keys;
  // Built-in keys are used only when no --vendor-key is given; keys from files replace them rather
  // than adding to them.
  if (keyPaths.empty()) {
    auto builtIn = license::BuiltInVendorKeys();
    if (!builtIn) {
      std::cerr << "verify: " << builtIn.error().text() << "\n";
      return 1;
    }
    keys = std::move(*builtIn);
    // An executable with no built-in keys needs --vendor-key, and the lack of one is reported as a
    // usage error.
    if (keys.empty()) return usageError("verify", "--vendor-key VENDOR.pub is required");
  }
  for (const auto& path : keyPaths) {
    auto key = license::LoadPublicKeyFile(path);
    if (!key) {
      std::cerr << "verify: " << key.error().text() << "\n";
      return 1;
    }
    keys.push_back(std::move(*key));
  }

  int status = 0;
  // A failing file does not stop the loop. Its error goes to standard output next to its path, and
  // the final status becomes 1.
  for (const auto& path : fs.Args()) {
    auto text = base::FileSystem::Default()->ReadFile(path);
    if (!text) {
      std::cout << path << ": " << text.error().text() << "\n";
      status = 1;
      continue;
    }
    auto opened = license::OpenSignedLicense(*text, keys, "");
    if (!opened) {
      std::cout << path << ": " << opened.error().error << "\n";
      status = 1;
      continue;
    }
    // The payload is parsed as well, so a correctly signed but malformed license still counts as a
    // failure.
    auto lic = license::ParseLicense(opened->payload);
    if (!lic) {
      std::cout << path << ": " << lic.error().text() << "\n";
      status = 1;
      continue;
    }
    std::cout << path << ": ok (id " << lic->ID << ", product " << lic->Product << ")\n";
  }
  return status;
}

// Prints the server key ID kept in the licenses directory, replacing the key first when --new is
// given.
int cmdServerID(const Args& args) {
  std::string dir;
  bool pem = false, fresh = false;
  base::FlagSet fs("server-id");
  fs.String("licenses", &dir, "./licenses", "directory containing .lic license files");
  fs.Bool("pem", &pem, "also print the server's public key (PEM)");
  fs.Bool("new", &fresh, "replace the server key (licenses bound to the old one stop loading)");
  if (int rc = flagExit(fs.Parse(args)); rc >= 0) return rc;
  if (!fs.Args().empty()) return usageError("server-id", "unexpected argument " + fs.Args()[0]);
  // The directory must already exist; this command does not create it.
  if (!base::FileSystem::Default()->IsDir(dir)) {
    std::cerr << "server-id: licenses directory " << dir << " not found\n";
    return 1;
  }
  // --new replaces the key, which by the flag's help stops licenses bound to the old ID from
  // loading; otherwise the current key is loaded.
  auto key = fresh ? license::ReplaceServerKey(dir) : license::LoadServerKey(dir, true);
  if (!key) {
    std::cerr << "server-id: " << key.error().text() << "\n";
    return 1;
  }
  std::cout << key->Public().Kid() << "\n";
  // The PEM follows the ID line.
  if (pem) std::cout << key->Public().ToPem();
  return 0;
}

// Lists the IDs of the vendor keys built into this executable, one per line. It takes no flags and
// prints nothing when there are none.
int cmdVendorKeys(const Args& args) {
  base::FlagSet fs("vendor-keys");
  if (int rc = flagExit(fs.Parse(args)); rc >= 0) return rc;
  auto keys = license::BuiltInVendorKeys();
  if (!keys) {
    std::cerr << "vendor-keys: " << keys.error().text() << "\n";
    return 1;
  }
  for (const auto& key : *keys)
    std::cout << key.Kid() << "\n";
  return 0;
}

}  // namespace cli
