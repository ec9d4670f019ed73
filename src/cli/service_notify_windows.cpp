// Service-manager notices on Windows: the service control manager is told through the
// service's own status reports, so nothing is sent here.
#include "cli/service_notify.hpp"

namespace cli {

bool notifyServiceManager(std::string_view) {
  return false;
}

std::optional<std::chrono::microseconds> serviceWatchdogInterval() {
  return std::nullopt;
}

}  // namespace cli
