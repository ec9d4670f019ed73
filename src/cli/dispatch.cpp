// The command dispatcher and the usage text.
#include <iostream>
#include <map>

#include "api/server.hpp"
#include "cli/commands.hpp"

namespace cli {

// Written to standard error, like the unknown-command message that precedes it.
void printUsage() {
  std::cerr << "Usage: calvorent-license-server <command> [flags]\n"
               "\n"
               "Commands:\n"
               "  checkout       Check out a license from a running server\n"
               "  force-release  Release all leases for a machine/product\n"
               "  health         Check if the server is running\n"
               "  licenses       List all loaded licenses and their expiry status\n"
               "  purge-expired  Move expired license files into an expired/ subdirectory\n"
               "  reload         Hot-reload license files on a running server\n"
               "  serve          Start the license server (default if no command given)\n"
               "  shutdown       Gracefully shut down a running server\n"
               "  status         Query license status from a running server\n"
               "  test           Run a smoke test against a running server\n"
               "  version        Print the server version\n";
}

// Any arguments are ignored; the version is printed to standard output, so it can be captured.
int cmdVersion(const Args&) {
  std::cout << api::kServerVersion << "\n";
  return 0;
}

int Main(const Args& args) {
  // Built once on first call; lookup is by exact, case-sensitive match on the first argument.
  static const std::map<std::string, int (*)(const Args&)> commands = {
      {"checkout", cmdCheckout},
      {"force-release", cmdForceRelease},
      {"health", cmdHealth},
      {"keygen", cmdKeygen},
      {"licenses", cmdLicenses},
      {"purge-expired", cmdPurgeExpired},
      {"reload", cmdReload},
      {"serve", cmdServe},
      {"server-id", cmdServerID},
      {"service", cmdService},
      {"sign", cmdSign},
      {"shutdown", cmdShutdown},
      {"status", cmdStatus},
      {"test", cmdTest},
      {"vendor-keys", cmdVendorKeys},
      {"usage", cmdUsage},
      {"verify", cmdVerify},
      {"version", cmdVersion},
  };
  // With no arguments at all, the serve command runs with no flags.
  if (args.empty()) return cmdServe({});
  if (auto it = commands.find(args[0]); it != commands.end()) {
    // The command word itself is dropped, so each command parses only what follows it; for
    // example, "status my-product" gives cmdStatus the single argument "my-product".
    return it->second(Args(args.begin() + 1, args.end()));
  }
  // A first argument that starts with a dash is taken as a serve flag, and the whole list goes to
  // cmdServe, so "--port 9000" starts the server.
  if (!args[0].empty() && args[0][0] == '-') return cmdServe(args);
  // Anything else, including an empty first argument, is rejected with the usage text and status
  // 1.
  std::cerr << "Unknown command: " << args[0] << "\n\n";
  printUsage();
  return 1;
}

}  // namespace cli
