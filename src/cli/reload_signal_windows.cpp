// Stop signals on Windows: Ctrl+C, Ctrl+Break and the closing of the console (also
// logoff and system shutdown) reach a console control handler. The first one stops the
// server and later ones are absorbed, so a second Ctrl+C cannot cut a graceful shutdown
// short. Windows has no hang-up signal: licenses reload through the admin endpoint.
#include <windows.h>

#include <mutex>
#include <utility>

#include "cli/reload_signal.hpp"
#include "cli/service_control_windows.hpp"

namespace cli {

namespace {

// The console control handler is process-wide, so its state is too.
std::mutex gMu;
std::function<void()> gOnStop;
bool gCatching = false;   // between Start and Stop
bool gStopFired = false;  // the first stop event has been acted on
bool gPending = false;    // a stop event that came before Start
bool gInstalled = false;

// The first stop event starts the shutdown (or waits for Start); later ones do nothing.
void stopEvent() {
  std::function<void()> action;
  {
    std::lock_guard lock(gMu);
    if (gCatching) {
      if (!gStopFired) {
        gStopFired = true;
        action = gOnStop;
      }
    } else if (!gStopFired) {
      gPending = true;
    }
  }
  if (action) action();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  stopEvent();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process as soon as this handler returns from one of these
    // events; holding it lets the shutdown sequence finish, and the process then ends
    // on its own when the command returns.
    for (;;)
      Sleep(INFINITE);
  }
  return TRUE;  // handled: the default handler would end the process at once
}

void install() {
  std::lock_guard lock(gMu);
  if (gInstalled) return;
  gInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

}  // namespace

struct SignalCatcher::Impl {};

void SignalCatcher::BlockSignals() {
  install();
}

SignalCatcher::SignalCatcher() : impl_(std::make_unique<Impl>()) {}

SignalCatcher::~SignalCatcher() {
  Stop();
}

void SignalCatcher::Start(std::function<void()> onStop) {
  install();
  bool pending = false;
  {
    std::lock_guard lock(gMu);
    if (gCatching) return;
    gCatching = true;
    gOnStop = onStop;
    pending = std::exchange(gPending, false);
    if (pending) gStopFired = true;
  }
  if (pending && onStop) onStop();
}

void SignalCatcher::OnReload(std::function<void()>) {}

void SignalCatcher::Stop() {
  std::lock_guard lock(gMu);
  if (!gCatching) return;
  gCatching = false;
  gOnStop = nullptr;
  // Later events stay absorbed by the handler, which remains installed.
  gStopFired = true;
}

void requestServeStop() {
  stopEvent();
}

void listenForReloadSignal(SignalCatcher&, const std::shared_ptr<api::Server>&,
                           const base::Logger& logger) {
  logger.Info("SIGHUP not available on Windows — use POST /v1/admin/reload to reload licenses");
}

}  // namespace cli
