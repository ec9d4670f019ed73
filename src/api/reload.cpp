// Reload and the licenses directory watcher (not built yet).
#include "api/server.hpp"

namespace api {

base::Status Server::Reload() {
  return base::Fail("no reload function configured");
}

void Server::StopWatcher() {
  if (watchStopCh) watchStopCh->Raise();
}

void Server::watchLicensesDir() {
  watchStopCh->Wait();
}

}  // namespace api
