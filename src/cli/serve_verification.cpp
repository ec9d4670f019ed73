#include "cli/serve_verification.hpp"

#include <iostream>

#include "base/file.hpp"
#include "license/keys.hpp"

namespace cli {

verificationSetup setUpVerification(const std::string& licensesDir,
                                    const std::vector<std::string>& keyFiles,
                                    const base::Logger& logger) {
  verificationSetup out;
  auto builtIn = license::BuiltInVendorKeys();
  if (!builtIn) {
    logger.Error("invalid built-in vendor key", {{"error", builtIn.error()}});
    out.exitStatus = 1;
    return out;
  }
  const bool isBuiltIn = !builtIn->empty();
  // A build with its vendor's keys inside takes no others: a customer can neither add a
  // key of their own nor turn verification off.
  if (isBuiltIn && !keyFiles.empty()) {
    std::cerr << "Error: --vendor-key is not accepted: this build has its vendor keys built in\n";
    out.exitStatus = 2;
    return out;
  }
  std::vector<crypto::PublicKey> keys = std::move(*builtIn);
  for (const auto& path : keyFiles) {
    auto key = license::LoadPublicKeyFile(path);
    if (!key) {
      logger.Error("failed to load vendor key", {{"error", key.error()}});
      out.exitStatus = 1;
      return out;
    }
    keys.push_back(std::move(*key));
  }
  if (keys.empty()) return out;

  if (!base::FileSystem::Default()->IsDir(licensesDir)) {
    logger.Error("licenses directory not found — it holds the server key needed to verify licenses",
                 {{"dir", licensesDir}});
    out.exitStatus = 1;
    return out;
  }
  auto serverKey = license::LoadServerKey(licensesDir, true);
  if (!serverKey) {
    // Never a new identity in place of an unreadable one: licenses bound to it would be lost.
    logger.Error("failed to load server key", {{"error", serverKey.error()}});
    out.exitStatus = 1;
    return out;
  }
  out.verification =
      std::make_shared<license::Verification>(std::move(keys), isBuiltIn, std::move(*serverKey));
  std::vector<std::string> kids;
  for (const auto& key : out.verification->VendorKeys())
    kids.push_back(key.Kid());
  logger.Info("license verification on", {{"server_kid", out.verification->ServerKid()},
                                          {"vendor_kids", base::Attr::List(kids)},
                                          {"built_in_keys", isBuiltIn}});
  return out;
}

}  // namespace cli
