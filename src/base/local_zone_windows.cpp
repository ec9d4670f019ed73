// Local time on Windows: localtime_s has no zone offset field, so the offset is the
// local reading taken as UTC (_mkgmtime) minus the instant itself.
#include <ctime>

#include "base/local_zone.hpp"

namespace base {

bool localBrokenDown(std::time_t secs, std::tm& out, int32_t& offsetSeconds) {
  if (localtime_s(&out, &secs) != 0) return false;
  std::tm copy = out;
  std::time_t asUTC = _mkgmtime(&copy);
  if (asUTC == static_cast<std::time_t>(-1)) return false;
  offsetSeconds = static_cast<int32_t>(asUTC - secs);
  return true;
}

}  // namespace base
