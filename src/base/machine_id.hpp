// The identifier of this machine that clients send as their machine ID; stable across
// runs and reboots. One source file per platform.
#pragma once

#include <string>

#include "base/error.hpp"

namespace base {

base::Result<std::string> MachineID();

}  // namespace base
