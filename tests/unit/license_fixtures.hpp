// Licenses built in memory for tests, and license dates relative to today.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "license/license.hpp"

namespace testlicense {

// A license date `days` days from today in the local zone (negative: in the past).
inline std::string dateIn(int days) {
  base::Date d = base::AddDays(base::LocalDate(base::Now().wall), days);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

inline license::LicensePtr makeLicense(std::string id, std::string product, std::string type,
                                       int64_t seats, std::vector<std::string> machines,
                                       std::string expires = "2099-12-31", int64_t version = 1) {
  auto l = std::make_shared<license::License>();
  l->ID = std::move(id);
  l->Product = std::move(product);
  l->Type = std::move(type);
  l->Version = version;
  l->Seats = seats;
  l->Machines = std::move(machines);
  l->Expires = std::move(expires);
  return l;
}

}  // namespace testlicense
