#include "api/burst_memory.hpp"

#include "base/memory.hpp"

namespace api {

BurstMemory::BurstMemory(std::chrono::nanoseconds quiet)
    : quiet_(quiet), thread_([this](std::stop_token stop) { run(stop); }) {}

BurstMemory::~BurstMemory() {
  thread_.request_stop();
  thread_.join();
}

void BurstMemory::Begin() {
  std::lock_guard lock(mu_);
  ++active_;
  ++generation_;
}

void BurstMemory::End() {
  {
    std::lock_guard lock(mu_);
    --active_;
    ++generation_;
    pending_ = true;
  }
  cv_.notify_all();
}

std::int64_t BurstMemory::Releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

void BurstMemory::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [&] { return pending_ && active_ == 0; })) break;
    // Wait for a quiet spell: any Begin or End meanwhile starts the wait again.
    std::uint64_t seen = generation_;
    if (cv_.wait_for(lock, stop, quiet_, [&] { return generation_ != seen; })) continue;
    if (stop.stop_requested()) break;
    pending_ = false;
    ++releases_;
    lock.unlock();
    base::ReleaseFreeMemory();
    lock.lock();
  }
}

}  // namespace api
