// The digest of a set of licenses, which servers sharing one lease store compare.
#pragma once

#include <string>
#include <vector>

#include "license/license.hpp"

namespace api {

// Lower-case hex SHA-256 over every license's terms (ID, product, type, version, seats,
// machines, expiry) in ID order: the same files give the same digest on any server.
std::string licenseSetDigest(const std::vector<license::LicensePtr>& licenses);

}  // namespace api
