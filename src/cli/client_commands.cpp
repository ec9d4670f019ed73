// The client commands: each sends one request to a running server and prints its
// JSON reply re-indented, or "Error: ..." with status 1.
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/flags.hpp"
#include "base/machine_id.hpp"
#include "base/process_id.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/admin_key.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/terminal.hpp"

namespace cli {

namespace {

// The --admin-key flag's value, or the key file's key; nothing after printing why the
// file could not be read.
std::optional<std::string> adminKeyOrExit(std::string flagKey) {
  // The cause goes to standard error, and the caller turns the empty result into exit status 1.
  auto key = resolveAdminKey(std::move(flagKey));
  if (!key) {
    std::cerr << key.error().text() << "\n";
    return std::nullopt;
  }
  return std::move(key->key);
}

// The exit status follows from the result alone: 1 when the request failed, with the cause on
// standard error, or 0 after the reply body is printed through printJSON.
int printReply(const base::Result<std::string>& body) {
  if (!body) {
    // The text may carry the server's reply body: on a terminal its control characters
    // are shown as escapes, so a reply cannot steer the terminal.
    const std::string& text = body.error().text();
    std::cerr << "Error: " << (stderrIsTerminal() ? base::EscapeControls(text) : text) << "\n";
    return 1;
  }
  printJSON(*body);
  return 0;
}

// Only the server flag is declared, so any positional arguments after the flags are accepted and
// ignored.
int simpleGet(const char* name, const char* path, const Args& args) {
  base::FlagSet fs(name);
  std::string server;
  serverFlag(fs, &server);
  // A help request or a bad flag ends the command here with flagExit's status; -1 means parsing
  // succeeded and the command goes on.
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  return printReply(getFromServers(server, path));
}

// The admin key is resolved only after the flags parse, and the POST carries no body.
int adminPost(const char* name, const char* path, const Args& args) {
  base::FlagSet fs(name);
  std::string server, adminKey;
  serverFlag(fs, &server);
  fs.String("admin-key", &adminKey, "", "admin API key");
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  auto key = adminKeyOrExit(std::move(adminKey));
  if (!key) return 1;
  return printReply(postToServers(server, path, std::nullopt, *key));
}

// An unset variable gives an empty string, so callers can chain fallbacks by testing empty().
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Maps a parse outcome to an exit status: -1 means carry on, 0 follows a help request and 2 a flag
// error; callers return any value of 0 or more as it is.
int flagExit(base::FlagSet::Outcome outcome) {
  switch (outcome) {
    case base::FlagSet::Outcome::Ok:
      return -1;
    case base::FlagSet::Outcome::Help:
      return 0;
    case base::FlagSet::Outcome::Error:
      break;
  }
  return 2;
}

int cmdStatus(const Args& args) {
  base::FlagSet fs("status");
  std::string server;
  serverFlag(fs, &server);
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  // Only the first positional argument is used as the product name; any further ones are ignored.
  const auto& rest = fs.Args();
  // The product name is sent as one percent-encoded path segment: unescaped, a "?", "#",
  // "%" or "/" in it would turn the request into one for some other resource.
  return printReply(
      getFromServers(server, rest.empty() ? "/v1/status" : productStatusURL("", rest[0])));
}

int cmdHealth(const Args& args) {
  return simpleGet("health", "/v1/health", args);
}

int cmdLicenses(const Args& args) {
  return simpleGet("licenses", "/v1/licenses", args);
}

int cmdReload(const Args& args) {
  return adminPost("reload", "/v1/admin/reload", args);
}

int cmdPurgeExpired(const Args& args) {
  return adminPost("purge-expired", "/v1/admin/purge-expired", args);
}

int cmdShutdown(const Args& args) {
  return adminPost("shutdown", "/v1/admin/shutdown", args);
}

int cmdForceRelease(const Args& args) {
  base::FlagSet fs("force-release");
  std::string server, adminKey, leaseID, product, machineID;
  serverFlag(fs, &server);
  fs.String("admin-key", &adminKey, "", "admin API key");
  fs.String("lease-id", &leaseID, "", "specific lease ID to release");
  fs.String("product", &product, "", "product name (optional, narrows --machine to one product)");
  fs.String("machine-id", &machineID, "", "machine ID to release leases for");
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  // Checked before the admin key is resolved, so a missing target fails without reading the key
  // file.
  if (leaseID.empty() && machineID.empty()) {
    std::cerr << "Error: provide --lease-id or --machine\n"
                 "\n"
                 "Examples:\n"
                 "  calvorent-license-server force-release --lease-id abc123 --admin-key KEY\n"
                 "  calvorent-license-server force-release --machine-id WORKSTATION-A "
                 "--admin-key KEY\n"
                 "  calvorent-license-server force-release --machine-id WORKSTATION-A "
                 "--product my-product --admin-key KEY\n";
    return 1;
  }
  auto key = adminKeyOrExit(std::move(adminKey));
  if (!key) return 1;
  Payload body;
  // When both are given, the lease ID wins and the machine and product flags are dropped; the
  // product only narrows a release by machine.
  if (!leaseID.empty()) {
    body["lease_id"] = leaseID;
  } else {
    body["machine_id"] = machineID;
    if (!product.empty()) body["product"] = product;
  }
  return printReply(postToServers(server, "/v1/admin/force-release", body, *key));
}

int cmdCheckout(const Args& args) {
  base::FlagSet fs("checkout");
  std::string server, product, user, machineID;
  serverFlag(fs, &server);
  fs.String("product", &product, "", "product to check out (required)");
  fs.String("user", &user, "", "user name (default: current OS user)");
  fs.String("machine-id", &machineID, "", "machine ID to check out as (default: this machine)");
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  if (product.empty()) {
    std::cerr << "Error: --product is required\n"
                 "\n"
                 "Example:\n"
                 "  calvorent-license-server checkout --product my-product\n";
    return 1;
  }
  // The user name comes from the first of these that is set: --user, then USER, then USERNAME,
  // then the literal "unknown".
  if (user.empty()) user = envOr("USER");
  if (user.empty()) user = envOr("USERNAME");
  if (user.empty()) user = "unknown";
  // The local machine ID is looked up only when --machine-id is empty, and a failed lookup ends
  // the command with status 1.
  if (machineID.empty()) {
    auto id = base::MachineID();
    if (!id) {
      std::cerr << "Error getting machine ID: " << id.error().text() << "\n";
      return 1;
    }
    machineID = *id;
  }
  // The process ID is sent as a decimal string, while client_time is whatever base::UTCNowSeconds
  // returns.
  Payload body{
      {"client_time", base::UTCNowSeconds()},
      {"machine_id", machineID},
      {"pid", std::to_string(base::CurrentPID())},
      {"product", product},
      {"user", user},
  };
  // Checkout is not an admin call, so it passes an empty key instead of resolving one.
  return printReply(postToServers(server, "/v1/checkout", body, ""));
}

}  // namespace cli
