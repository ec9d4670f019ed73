// The watchdog's notice thread: each round checks the server within a quarter of the
// interval and sends WATCHDOG=1 when it answered, then waits for the next half interval.
#include "cli/service_watchdog.hpp"

#include "cli/service_notify.hpp"

namespace cli {

ServiceWatchdog::ServiceWatchdog(std::chrono::microseconds interval, AliveCheck alive,
                                 base::Logger logger)
    : interval_(interval), alive_(std::move(alive)), logger_(std::move(logger)) {
  thread_ = std::thread([this] { run(); });
}

ServiceWatchdog::~ServiceWatchdog() {
  Stop();
}

void ServiceWatchdog::Begin() {
  {
    std::lock_guard lock(mu_);
    begun_ = true;
  }
  cv_.notify_all();
}

void ServiceWatchdog::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ServiceWatchdog::run() {
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_) / 2;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return begun_ || stopped_; });
  while (!stopped_) {
    const auto round = std::chrono::steady_clock::now();
    lock.unlock();
    bool alive = alive_(period / 2);
    if (alive) {
      notifyServiceManager("WATCHDOG=1");
    } else {
      logger_.Warn("server not answering — watchdog notice withheld");
    }
    lock.lock();
    cv_.wait_until(lock, round + period, [&] { return stopped_; });
  }
}

}  // namespace cli
