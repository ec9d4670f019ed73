// Gives the memory of a burst of requests back to the system once the burst is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace api {

// A burst of requests (large replies built from a copy of every lease, or a flood of
// lease requests and its release) leaves its peak in the allocator's free lists; once no
// request has run for `quiet`, a background thread hands that memory back
// (base::ReleaseFreeMemory), so one trim ends a burst and requests pay only a lock.
class BurstMemory {
 public:
  static constexpr std::chrono::nanoseconds kQuiet = std::chrono::seconds(1);

  explicit BurstMemory(std::chrono::nanoseconds quiet = kQuiet);
  ~BurstMemory();
  BurstMemory(const BurstMemory&) = delete;
  BurstMemory& operator=(const BurstMemory&) = delete;

  // Around each request.
  void Begin();
  void End();

  // How many times memory was handed back (tests watch it).
  std::int64_t Releases() const;

 private:
  void run();

  const std::chrono::nanoseconds quiet_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool pending_ = false;          // a request ended since the last release
  bool idle_ = false;             // the thread waits for a burst to end
  std::uint64_t generation_ = 0;  // changes with every Begin and End
  std::int64_t releases_ = 0;
  bool stopping_ = false;  // set by the destructor
  std::thread thread_;     // last: starts once the rest is set up
};

}  // namespace api
