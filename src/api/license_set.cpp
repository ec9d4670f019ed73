// The digest of a set of licenses.
#include "api/license_set.hpp"

#include <algorithm>
#include <cstdio>

#include "base/strings.hpp"
#include "crypto/es256.hpp"

namespace api {

namespace {
// Each field with its length in front, so that no two different sets read alike.
void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}
}  // namespace

std::string licenseSetDigest(const std::vector<license::LicensePtr>& licenses) {
  std::vector<std::string> terms;
  terms.reserve(licenses.size());
  for (const auto& lic : licenses) {
    if (!lic) continue;
    std::string t;
    appendField(t, lic->ID);
    appendField(t, lic->Product);
    appendField(t, lic->Type);
    appendField(t, std::to_string(lic->Version));
    appendField(t, std::to_string(lic->Seats));
    std::vector<std::string> machines = lic->Machines;
    std::sort(machines.begin(), machines.end());
    appendField(t, std::to_string(machines.size()));
    for (const auto& m : machines)
      appendField(t, m);
    appendField(t, lic->Expires);
    terms.push_back(std::move(t));
  }
  std::sort(terms.begin(), terms.end());
  std::string all;
  for (const auto& t : terms)
    appendField(all, t);
  return base::Hex(crypto::Sha256(all));
}

}  // namespace api
