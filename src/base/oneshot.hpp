// One-shot signal: starts lowered; Raise wakes every present and future waiter and
// it never lowers again. Raising it twice has no further effect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace base {

class OneShot {
 public:
  void Raise() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& cb : callbacks)
      cb();
  }

  bool IsRaised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }

  // Waits at most `timeout`; true when the signal is raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

  template <class Clock, class Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }

  // Runs `cb` once when the signal rises (at once, on this thread, if it already has).
  // Lets one waiter watch several signals.
  void OnRaise(std::function<void()> cb) {
    {
      std::lock_guard lock(mu_);
      if (!raised_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace base
