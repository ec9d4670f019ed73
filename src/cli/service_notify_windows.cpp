// Service-manager notices on Windows: the service runner (the service command) turns
// them into status reports to the service control manager; without it nothing happens.
#include <mutex>

#include "cli/service_control_windows.hpp"
#include "cli/service_notify.hpp"

namespace cli {

namespace {

std::mutex gMu;
std::function<void(std::string_view)> gReceiver;

}  // namespace

void setServiceNoticeReceiver(std::function<void(std::string_view)> receiver) {
  std::lock_guard lock(gMu);
  gReceiver = std::move(receiver);
}

bool notifyServiceManager(std::string_view state) {
  std::function<void(std::string_view)> receiver;
  {
    std::lock_guard lock(gMu);
    receiver = gReceiver;
  }
  if (!receiver) return false;
  receiver(state);
  return true;
}

std::optional<std::chrono::microseconds> serviceWatchdogInterval() {
  return std::nullopt;
}

}  // namespace cli
