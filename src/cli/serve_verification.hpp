// License verification for the serve command: the vendor keys (built in, or from
// --vendor-key) and the server's identity key in the licenses directory.
#pragma once

#include <string>
#include <vector>

#include "base/log.hpp"
#include "license/verification.hpp"

namespace cli {

struct verificationSetup {
  license::VerificationPtr verification;  // null: no vendor keys, nothing is verified
  int exitStatus = 0;                     // not 0: the server must not start
};

// Errors are printed (usage errors, exit status 2) or logged (key files, status 1).
verificationSetup setUpVerification(const std::string& licensesDir,
                                    const std::vector<std::string>& keyFiles,
                                    const base::Logger& logger);

}  // namespace cli
