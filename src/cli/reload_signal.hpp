// Signal handling of the serve command: the stop signals (interrupt, terminate) and,
// where the platform has one, the hang-up signal that reloads the licenses. One header,
// one source file per platform.
#pragma once

#include <functional>
#include <memory>

#include "api/server.hpp"
#include "base/log.hpp"

namespace cli {

class SignalCatcher {
 public:
  // Keeps the serve command's signals from ending the process directly, and makes a
  // broken pipe (standard output whose reader left) an error of the write instead of
  // the end of the process. Call it before any thread starts so that every thread
  // inherits it; a signal that arrives before Start waits and is acted on once catching
  // starts.
  static void BlockSignals();

  SignalCatcher();
  ~SignalCatcher();  // stops catching
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Starts catching: the first interrupt or terminate signal calls `onStop` (once, on
  // the signal-waiting thread); further ones are absorbed.
  void Start(std::function<void()> onStop);
  // Runs `onReload` on the signal-waiting thread for each hang-up signal.
  void OnReload(std::function<void()> onReload);
  // Stops catching. Signals that arrive later are neither acted on nor fatal.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Arranges what the platform's hang-up signal does: a reload of the licenses through
// `Server::Reload`. Logs a note on how to reload.
void listenForReloadSignal(SignalCatcher& signals, const std::shared_ptr<api::Server>& server,
                           const base::Logger& logger);

}  // namespace cli
