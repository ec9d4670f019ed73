// The client commands (not built yet).
#include <iostream>

#include "cli/commands.hpp"

namespace cli {

namespace {
int notYet(const char* name) {
  std::cerr << name << ": not implemented yet\n";
  return 1;
}
}  // namespace

int cmdStatus(const Args&) {
  return notYet("status");
}
int cmdHealth(const Args&) {
  return notYet("health");
}
int cmdLicenses(const Args&) {
  return notYet("licenses");
}
int cmdReload(const Args&) {
  return notYet("reload");
}
int cmdPurgeExpired(const Args&) {
  return notYet("purge-expired");
}
int cmdShutdown(const Args&) {
  return notYet("shutdown");
}
int cmdForceRelease(const Args&) {
  return notYet("force-release");
}
int cmdCheckout(const Args&) {
  return notYet("checkout");
}

}  // namespace cli
