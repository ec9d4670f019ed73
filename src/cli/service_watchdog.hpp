// The keep-alive notices of a service manager's watchdog: sent at half its interval, and
// only while the server shows it still works, so that a hung server is restarted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace cli {

class ServiceWatchdog {
 public:
  // `alive` answers within the time it is given whether the server still works; it may
  // block longer only when the server is stuck, which withholds the notices as well.
  using AliveCheck = std::function<bool(std::chrono::nanoseconds within)>;

  ServiceWatchdog(std::chrono::microseconds interval, AliveCheck alive, base::Logger logger);
  ~ServiceWatchdog();  // stops
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

  // Starts the notices (once the server listens). Any thread; later calls do nothing.
  void Begin();
  // Ends them and waits for the notice thread. Call it from one thread, once serving stops.
  void Stop();

 private:
  void run();

  std::chrono::microseconds interval_;
  AliveCheck alive_;
  base::Logger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool begun_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace cli
