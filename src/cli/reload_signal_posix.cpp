// Signals on POSIX systems: interrupt, terminate and hang-up stay blocked in every
// thread and one thread takes them with sigwait, so none of them can cut a graceful
// shutdown short; hang-up reloads the licenses.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "cli/reload_signal.hpp"

namespace cli {

namespace {

sigset_t serveSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct SignalCatcher::Impl {
  std::mutex mu;
  std::function<void()> onStop;
  std::function<void()> onReload;
  bool stopFired = false;
  bool reloadPending = false;  // a hang-up that came before OnReload
  std::atomic<bool> stopping{false};
  std::thread waiter;

  void run() {
    const sigset_t set = serveSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping.load()) return;
      std::function<void()> action;
      {
        std::lock_guard lock(mu);
        if (sig == SIGHUP) {
          if (!onReload) {
            reloadPending = true;
            continue;
          }
          action = onReload;
        } else {
          if (stopFired) continue;  // absorbed: the shutdown is already under way
          stopFired = true;
          action = onStop;
        }
      }
      if (action) action();
    }
  }
};

void SignalCatcher::BlockSignals() {
  const sigset_t set = serveSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a pipe or socket whose reader is gone fails with EPIPE instead: a closed
  // standard output costs log lines, never the server.
  std::signal(SIGPIPE, SIG_IGN);
}

SignalCatcher::SignalCatcher() : impl_(std::make_unique<Impl>()) {}

SignalCatcher::~SignalCatcher() {
  Stop();
}

void SignalCatcher::Start(std::function<void()> onStop) {
  if (impl_->waiter.joinable()) return;
  BlockSignals();  // sigwait needs them blocked; the waiting thread inherits the mask
  {
    std::lock_guard lock(impl_->mu);
    impl_->onStop = std::move(onStop);
  }
  Impl* impl = impl_.get();
  impl_->waiter = std::thread([impl] { impl->run(); });
}

void SignalCatcher::OnReload(std::function<void()> onReload) {
  bool pending = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->onReload = onReload;
    pending = std::exchange(impl_->reloadPending, false);
  }
  if (pending && onReload) onReload();
}

void SignalCatcher::Stop() {
  if (!impl_ || !impl_->waiter.joinable()) return;
  impl_->stopping.store(true);
  // Wakes the waiting thread; the signal is blocked there, so sigwait takes it.
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
}

void listenForReloadSignal(SignalCatcher& signals, const std::shared_ptr<api::Server>& server,
                           const base::Logger& logger) {
  std::weak_ptr<api::Server> weak = server;
  signals.OnReload([weak, logger] {
    auto s = weak.lock();
    if (!s) return;
    logger.Info("reloading licenses via SIGHUP...");
    if (auto st = s->Reload(); !st) logger.Error("reload failed", {{"error", st.error()}});
  });
  logger.Info("send SIGHUP or POST /v1/admin/reload to reload licenses");
}

}  // namespace cli
