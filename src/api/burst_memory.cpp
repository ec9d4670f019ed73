#include "api/burst_memory.hpp"

#include "base/memory.hpp"

namespace api {

BurstMemory::BurstMemory(std::chrono::nanoseconds quiet)
    : quiet_(quiet), thread_([this] { run(); }) {}

// A plain flag and condition variable, not a stop token: the MinGW runtime's stop
// callbacks can miss their wake-up and hang the join.
BurstMemory::~BurstMemory() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BurstMemory::Begin() {
  std::lock_guard lock(mu_);
  ++active_;
  ++generation_;
}

void BurstMemory::End() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    --active_;
    ++generation_;
    pending_ = true;
    // Only the thread's wait for a burst needs waking; during its quiet spell it looks
    // at the generation once the spell is over, so busy traffic costs no wake-ups.
    wake = idle_ && active_ == 0;
  }
  if (wake) cv_.notify_all();
}

std::int64_t BurstMemory::Releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

void BurstMemory::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    idle_ = true;
    cv_.wait(lock, [&] { return stopping_ || (pending_ && active_ == 0); });
    idle_ = false;
    if (stopping_) break;
    // Wait for a quiet spell: any Begin or End meanwhile starts the wait again.
    std::uint64_t seen = generation_;
    cv_.wait_for(lock, quiet_, [&] { return stopping_; });
    if (stopping_) break;
    if (generation_ != seen || active_ != 0) continue;
    pending_ = false;
    ++releases_;
    lock.unlock();
    base::ReleaseFreeMemory();
    lock.lock();
  }
}

}  // namespace api
