// The reload function that the serve command hands to the HTTP service: it reads the
// licenses directory again on every reload.
#pragma once

#include <string>

#include "api/server.hpp"
#include "base/log.hpp"

namespace cli {

// Bound to the licenses directory as settled at start (empty when there is none) and
// the logger. It never fails: a directory that cannot be read gives no licenses. With
// `verification`, every reload verifies the files as the start did.
api::ReloadFunc makeReloadFunc(std::string dir, base::Logger logger,
                               license::VerificationPtr verification = nullptr);

}  // namespace cli
