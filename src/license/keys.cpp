/*
 * Loads and writes PEM key files through the default file system, and every error it returns names
 * the file involved. A public key loads once it decodes. A private key must also pass a permission
 * check. New private keys are written with mode 0600 by WriteNewFile, which reports ErrExist
 * rather than overwrite. LoadServerKey relies on that to settle a race with another process, and
 * ReplaceServerKey writes a ".new" file and renames it over the server key.
 */
#include "license/keys.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"

namespace license {

namespace {

base::Error InFile(const std::string& path, const base::Error& err) {
  return base::Error::Prefix("key file " + path, err);
}

// Group or others may read the file: a private key must stay its owner's.
base::Status CheckOwnerOnly(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return {};
#else
  std::error_code ec;
  auto perms = std::filesystem::status(path, ec).permissions();
  if (ec) return base::Fail("key file " + path + ": " + ec.message());
  // Example: mode 0640 gives 0640 & 077 = 040, so the file is refused with "mode 0640"; 0600 & 077
  // = 0 passes.
  auto mode = static_cast<unsigned>(perms) & 0777u;
  if ((mode & 077u) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    return base::Fail("key file " + path + " is too open (mode " + octal +
                      "): only its owner may read it (chmod 600)");
  }
  return {};
#endif
}

}  // namespace

base::Result<crypto::PublicKey> LoadPublicKeyFile(const std::string& path) {
  auto text = base::FileSystem::Default()->ReadFile(path);
  if (!text) return base::Fail(base::Error::Prefix("key file", text.error()));
  auto key = crypto::PublicKey::FromPem(*text);
  if (!key) return base::Fail(InFile(path, key.error()));
  return key;
}

base::Result<crypto::PrivateKey> LoadPrivateKeyFile(const std::string& path) {
  auto text = base::FileSystem::Default()->ReadFile(path);
  if (!text) return base::Fail(base::Error::Prefix("key file", text.error()));
  auto key = crypto::PrivateKey::FromPem(*text);
  if (!key) return base::Fail(InFile(path, key.error()));
  // The permission check runs only after the text has decoded, so a malformed file reports its
  // decoding error rather than its mode.
  if (auto ok = CheckOwnerOnly(path); !ok) return std::unexpected(ok.error());
  return key;
}

base::Status CreatePrivateKeyFile(const std::string& path, const crypto::PrivateKey& key) {
  auto created = base::FileSystem::Default()->WriteNewFile(path, key.ToPem(), 0600);
  if (!created) {
    if (base::Is(created.error(), base::ErrExist)) {
      return base::Fail("key file " + path + " already exists");
    }
    return base::Fail(base::Error::Prefix("key file", created.error()));
  }
  return {};
}

base::Result<std::vector<crypto::PublicKey>> BuiltInVendorKeys() {
  std::vector<crypto::PublicKey> keys;
  std::size_t n = 0;
  // n counts from 1, so the error names the failing key by its position; keys after it are not
  // tried.
  for (std::string_view pem : BuiltInVendorKeyPems()) {
    ++n;
    auto key = crypto::PublicKey::FromPem(pem);
    if (!key) {
      return base::Fail(
          base::Error::Prefix("built-in vendor key " + std::to_string(n), key.error()));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::string ServerKeyPath(const std::string& licensesDir) {
  std::string path = licensesDir;
  // A separator is added only when the directory lacks a trailing one; an empty directory yields
  // the bare file name.
  if (!path.empty() && !base::IsPathSeparator(path.back())) path += base::kPathSeparator;
  path += kServerKeyFile;
  return path;
}

base::Result<crypto::PrivateKey> LoadServerKey(const std::string& licensesDir, bool create) {
  std::string path = ServerKeyPath(licensesDir);
  auto key = LoadPrivateKeyFile(path);
  // Only a missing file with create set leads on to generation; an unreadable, undecodable or too
  // open file is returned as its error.
  if (key || !create || !base::Is(key.error(), base::ErrNotExist)) return key;
  auto fresh = crypto::PrivateKey::Generate();
  if (!fresh) return std::unexpected(fresh.error());
  auto created = base::FileSystem::Default()->WriteNewFile(path, fresh->ToPem(), 0600);
  if (!created) {
    // Another process made it first: use that one.
    if (base::Is(created.error(), base::ErrExist)) return LoadPrivateKeyFile(path);
    return base::Fail(base::Error::Prefix("key file", created.error()));
  }
  return fresh;
}

base::Result<crypto::PrivateKey> ReplaceServerKey(const std::string& licensesDir) {
  std::string path = ServerKeyPath(licensesDir);
  auto fresh = crypto::PrivateKey::Generate();
  if (!fresh) return std::unexpected(fresh.error());
  std::string temp = path + ".new";
  base::FileSystem& fs = *base::FileSystem::Default();
  (void)fs.RemoveFile(temp);
  auto created = fs.WriteNewFile(temp, fresh->ToPem(), 0600);
  if (!created) return base::Fail(base::Error::Prefix("key file", created.error()));
  // The old key is touched only by this rename, after the new one is fully written; a failed write
  // leaves it in place.
  if (auto st = fs.Rename(temp, path); !st) {
    (void)fs.RemoveFile(temp);
    return base::Fail(base::Error::Prefix("key file", st.error()));
  }
  return fresh;
}

}  // namespace license
