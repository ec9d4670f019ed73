// License files: decoding, the validity checks and the expiry date arithmetic.
#include "license/license.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"

namespace license {

using namespace std::chrono;

namespace {

// The date part of an expires text: everything before the first capital T. What
// follows the T (a time of day, a zone) has no bearing on the expiry.
std::string_view datePart(std::string_view expires) {
  auto t = expires.find('T');
  return t == std::string_view::npos ? expires : expires.substr(0, t);
}

// base::LocalMidnight, remembered per thread: every pool query validates its licenses,
// and the zone lookup behind each midnight is far dearer than the rest of the check.
// The remembered days are dropped whenever the TZ setting differs from the one they were
// computed under, so a zone set while the program runs is followed as before.
base::SysSeconds localMidnight(base::Date d) {
  struct Cache {
    bool filled = false;
    bool haveTZ = false;
    std::string tz;
    std::unordered_map<int64_t, base::SysSeconds> days;
  };
  thread_local Cache cache;
  const char* tz = std::getenv("TZ");
  if (!cache.filled || cache.haveTZ != (tz != nullptr) || (tz != nullptr && cache.tz != tz) ||
      cache.days.size() >= 4096) {
    cache.days.clear();
    cache.filled = true;
    cache.haveTZ = tz != nullptr;
    cache.tz = tz != nullptr ? tz : "";
  }
  const int64_t key = (static_cast<int64_t>(d.year) * 100 + d.month) * 100 + d.day;
  auto it = cache.days.find(key);
  if (it != cache.days.end()) return it->second;
  base::SysSeconds midnight = base::LocalMidnight(d);
  cache.days.emplace(key, midnight);
  return midnight;
}

// Local midnight at the start of the day named by `expires`.
base::Result<base::SysSeconds> expiryDayStart(std::string_view expires) {
  auto date = base::ParseDate(datePart(expires));
  if (!date) return std::unexpected(date.error());
  return localMidnight(*date);
}

// Whole-second instants reach beyond what a nanosecond count holds; clamp them so
// comparisons and spans saturate instead of overflowing.
constexpr int64_t kMaxNanoSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;

int64_t saturatingNanos(int64_t secs) {
  if (secs > kMaxNanoSeconds) return std::numeric_limits<int64_t>::max();
  if (secs < -kMaxNanoSeconds) return std::numeric_limits<int64_t>::min();
  return secs * 1'000'000'000;
}

// Whole days in a nanosecond span: hours as a floating-point number (whole hours plus
// the remainder as a fraction), divided by 24 and truncated toward zero.
int64_t wholeDays(int64_t spanNanos) {
  constexpr int64_t kHourNanos = 3'600'000'000'000;
  int64_t h = spanNanos / kHourNanos;
  int64_t rem = spanNanos % kHourNanos;
  double hours = static_cast<double>(h) + static_cast<double>(rem) / 3.6e12;
  return static_cast<int64_t>(hours / 24);
}

}  // namespace

base::Result<base::SysSeconds> License::ExpiryTime() const {
  auto date = base::ParseDate(datePart(Expires));
  if (!date) return std::unexpected(date.error());
  return localMidnight(base::AddDays(*date, 1));
}

base::Status License::Validate(base::SysNanos now) const {
  if (Product.empty()) return base::Fail("product is required");
  if (Type == TypeFloating && Seats <= 0) {
    return base::Fail("floating license must have at least 1 seat");
  }
  if (Type == TypeNodeLocked && Machines.empty()) {
    return base::Fail("node-locked license must list at least 1 machine");
  }
  if (Type != TypeFloating && Type != TypeNodeLocked) {
    return base::Fail("unknown license type: " + base::Quote(Type));
  }
  auto expiry = ExpiryTime();
  if (!expiry) return base::Fail(base::Error::Prefix("invalid expires", expiry.error()));
  // Valid up to and including the expiry instant.
  int64_t expirySecs = expiry->time_since_epoch().count();
  int64_t nowNanos = now.time_since_epoch().count();
  bool expired;
  if (expirySecs > kMaxNanoSeconds) {
    expired = false;
  } else if (expirySecs < -kMaxNanoSeconds) {
    expired = true;
  } else {
    expired = nowNanos > expirySecs * 1'000'000'000;
  }
  if (expired) return base::Fail("license has expired");
  return {};
}

int64_t DaysUntil(std::string_view expires, base::SysNanos now) {
  auto day = expiryDayStart(expires);
  if (!day) return 0;
  base::SysSeconds today = localMidnight(base::LocalDate(now));
  int64_t spanSecs = day->time_since_epoch().count() - today.time_since_epoch().count();
  int64_t days = wholeDays(saturatingNanos(spanSecs));
  return days < 0 ? 0 : days;
}

int64_t License::DaysUntilExpiry(base::SysNanos now) const {
  return DaysUntil(Expires, now);
}

bool License::IsMachineAllowed(std::string_view machineID) const {
  for (const auto& m : Machines) {
    if (m == machineID) return true;
  }
  return false;
}

base::Result<License> ParseLicense(std::string_view text) {
  auto value = base::json::ParseWhole(text);
  if (!value) return base::Fail(base::Error::Prefix("parse license", value.error()));
  License lic;
  const base::json::Field fields[] = {
      base::json::Field::Str("id", &lic.ID),
      base::json::Field::Str("product", &lic.Product),
      base::json::Field::Str("type", &lic.Type),
      base::json::Field::Int("version", &lic.Version),
      base::json::Field::Int("seats", &lic.Seats),
      base::json::Field::List("machines", &lic.Machines),
      base::json::Field::Str("expires", &lic.Expires),
  };
  if (auto st = base::json::Decode(*value, fields); !st) {
    return base::Fail(base::Error::Prefix("parse license", st.error()));
  }
  return lic;
}

base::Result<LicensePtr> LoadLicense(const std::string& path, base::FileSystem& fs) {
  // Only a regular file is read: a pipe named like a license must not hold up a reload.
  auto data = fs.ReadFile(path, base::ReadMode::kRegularOnly);
  if (!data) return std::unexpected(data.error());
  auto lic = ParseLicense(*data);
  if (!lic) return std::unexpected(lic.error());
  return std::make_shared<const License>(std::move(*lic));
}

}  // namespace license
