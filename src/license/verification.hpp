// Verification of licenses once vendor keys are configured or built in: the keys, the
// server's identity, and what the latest load of the licenses directory accepted and
// refused (for the identity reply, the metrics page and the dashboard).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/es256.hpp"
#include "license/signed.hpp"

namespace license {

struct RejectedFile {
  std::string path;
  Rejection reason;
  std::string error;
};

class Verification {
 public:
  Verification(std::vector<crypto::PublicKey> vendorKeys, bool builtIn,
               crypto::PrivateKey serverKey)
      : vendorKeys_(std::move(vendorKeys)),
        builtIn_(builtIn),
        serverKey_(std::move(serverKey)),
        serverKid_(serverKey_.Public().Kid()) {}

  const std::vector<crypto::PublicKey>& VendorKeys() const { return vendorKeys_; }
  bool BuiltIn() const { return builtIn_; }
  const crypto::PrivateKey& ServerKey() const { return serverKey_; }
  const std::string& ServerKid() const { return serverKid_; }

  // The outcome of one load of the licenses directory.
  struct LoadOutcome {
    std::vector<std::string> licenseTexts;  // the signed files loaded, as stored
    std::vector<RejectedFile> rejected;
  };
  void Publish(LoadOutcome outcome) {
    auto next = std::make_shared<const LoadOutcome>(std::move(outcome));
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }
  std::shared_ptr<const LoadOutcome> Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  std::vector<crypto::PublicKey> vendorKeys_;
  bool builtIn_;
  crypto::PrivateKey serverKey_;
  std::string serverKid_;
  mutable std::mutex mu_;
  std::shared_ptr<const LoadOutcome> current_ = std::make_shared<const LoadOutcome>();
};

using VerificationPtr = std::shared_ptr<Verification>;

}  // namespace license
