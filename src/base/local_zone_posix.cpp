// Local time on POSIX: localtime_r, whose result carries the zone offset.
#include <ctime>

#include "base/local_zone.hpp"

namespace base {

bool localBrokenDown(std::time_t secs, std::tm& out, int32_t& offsetSeconds) {
  if (localtime_r(&secs, &out) == nullptr) return false;
  offsetSeconds = static_cast<int32_t>(out.tm_gmtoff);
  return true;
}

bool utcBrokenDown(std::time_t secs, std::tm& out) {
  return gmtime_r(&secs, &out) != nullptr;
}

std::time_t localMakeTime(std::tm& tm) {
  return mktime(&tm);
}

}  // namespace base
