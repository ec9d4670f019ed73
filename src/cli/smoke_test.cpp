// The smoke test: runs the lease protocol against a running server the way a licensed
// program would, one verdict line per step, then a summary.
#include <charconv>
#include <cmath>
#include <functional>
#include <iostream>

#include <boost/json.hpp>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/machine_id.hpp"
#include "base/process_id.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"

namespace cli {

namespace {

// Reply bodies read as objects; anything else reads as an empty object.
boost::json::object parseObject(const std::string& body) {
  // When the body does not parse or is not a JSON object, the result is an empty object, so later
  // lookups find nothing and the steps report missing fields instead of failing here.
  auto v = base::json::ParseWhole(body);
  if (v && v->is_object()) return std::move(v->get_object());
  return {};
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// A missing or non-string member gives an empty string; the checkout step reads an empty lease_id
// as no lease at all.
std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = member(o, key);
  if (v && v->is_string()) return std::string(v->get_string());
  return "";
}

// Integer and floating JSON numbers all widen to double; a missing or non-numeric value counts as
// 0, so a product without capacity fields counts as having none.
double numberOf(const boost::json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return 0;
}

// Looks through the status reply's "leases" array for an object whose lease_id string equals
// `leaseID`, skipping entries that are not objects; a missing or non-array "leases" gives false.
bool hasLease(const boost::json::object& status, const std::string& leaseID) {
  const auto* leases = member(status, "leases");
  if (!leases || !leases->is_array()) return false;
  for (const auto& l : leases->get_array()) {
    if (!l.is_object()) continue;
    const auto* id = l.get_object().if_contains("lease_id");
    if (id && id->is_string() && id->get_string() == leaseID) return true;
  }
  return false;
}

// Counts passes and failures. A failed step does not stop the run by itself; cmdTest decides after
// the health, product and checkout steps whether to go on.
class Runner {
 public:
  // One step: its line, its verdict and the counters. `fn` returns the note of a pass.
  bool step(const std::string& name, const std::function<base::Result<std::string>()>& fn) {
    std::cout << "  " << name << " ..." << std::flush;
    // The step's name is already flushed, so it stays on screen while the request waits.
    auto r = fn();
    if (r) {
      std::cout << *r << " ok\n" << std::flush;
      ++passed;
      return true;
    }
    std::cout << " FAILED\n    " << r.error().text() << "\n" << std::flush;
    ++failed;
    return false;
  }

  int summary() const {
    std::cout << "\n" << passed << " passed, " << failed << " failed\n" << std::flush;
    // The exit status is 1 when any step failed and 0 otherwise.
    return failed > 0 ? 1 : 0;
  }

  int passed = 0;
  int failed = 0;
};

}  // namespace

int cmdTest(const Args& args) {
  base::FlagSet fs("test");
  std::string server, product;
  serverFlag(fs, &server);
  fs.String("product", &product, "", "product to test (default: first available)");
  // A non-negative status from flagExit ends the command with that status; a negative one lets the
  // test run.
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  // One URL or a comma-separated list, tried in order for every request.
  std::string shown;
  // The joined list is only for the header line; every request gets the raw `server` string.
  for (const std::string& url : splitServers(server)) {
    if (!shown.empty()) shown += ",";
    shown += url;
  }

  auto machine = base::MachineID();
  if (!machine) {
    std::cerr << "Error getting machine ID: " << machine.error().text() << "\n";
    return 1;
  }
  const std::string machineID = *machine;

  std::cout << "Server:     " << shown << "\n"
            << "Machine ID: " << machineID << "\n"
            << "\n"
            << std::flush;

  Runner run;

  // This is the only step whose failure aborts at once, since every later step needs the server.
  bool healthy = run.step("Health check", [&]() -> base::Result<std::string> {
    auto body = getFromServers(server, "/v1/health");
    if (!body) {
      return base::Fail(
          base::Error::Wrap("could not reach server: " + body.error().text(), body.error()));
    }
    auto health = parseObject(*body);
    return " — " + valueText(member(health, "products")) + " product(s), " +
           valueText(member(health, "leases")) + " lease(s)";
  });
  if (!healthy) {
    std::cout << "\nServer unreachable. Aborting.\n" << std::flush;
    return 1;
  }

  if (!product.empty()) {
    std::cout << "  Using product: " << product << "\n";
  } else {
    // Picks the first product entry with floating_seats or node_locked_machines above 0 and writes
    // it into `product` through the reference capture; for example, entries with 0 and 0, then
    // with 5 floating seats, pick the second.
    run.step("Fetch product list", [&]() -> base::Result<std::string> {
      auto body = getFromServers(server, "/v1/status");
      if (!body) return std::unexpected(body.error());
      auto status = parseObject(*body);
      const auto* products = member(status, "products");
      if (!products || !products->is_array() || products->get_array().empty()) {
        return base::Fail("no products configured on the server");
      }
      for (const auto& entry : products->get_array()) {
        if (!entry.is_object()) continue;
        const auto& p = entry.get_object();
        if (numberOf(p.if_contains("floating_seats")) <= 0 &&
            numberOf(p.if_contains("node_locked_machines")) <= 0) {
          continue;
        }
        const auto* name = p.if_contains("product");
        if (!name || !name->is_string()) {
          return base::Fail("product entry with available capacity has no product name");
        }
        product = std::string(name->get_string());
        return " — using " + base::Quote(product);
      }
      return base::Fail("no products with available capacity (all licenses may be expired)");
    });
    // The health check passed, so a failure here can only come from the product step, and there is
    // no product to test.
    if (run.failed > 0) return run.summary();
  }

  // Two process IDs on one machine, such as "1234" and "1234-2", play two processes of the same
  // licensed program.
  const std::string pid1 = std::to_string(base::CurrentPID());
  const std::string pid2 = pid1 + "-2";
  // Captured by reference in checkoutBody, so the second checkout's refresh of this value goes
  // into its body.
  std::string clientTime = base::UTCNowSeconds();
  std::string leaseID;
  const std::string statusURL = productStatusURL("", product);

  // Builds the body when called, so it reads the current clientTime and the product chosen above.
  auto checkoutBody = [&](const std::string& pid) {
    return Payload{{"client_time", clientTime},
                   {"machine_id", machineID},
                   {"pid", pid},
                   {"product", product},
                   {"user", "smoke-test"}};
  };

  run.step("Checkout", [&]() -> base::Result<std::string> {
    auto body = postToServers(server, "/v1/checkout", checkoutBody(pid1), "");
    if (!body) return std::unexpected(body.error());
    auto reply = parseObject(*body);
    leaseID = textOf(reply, "lease_id");
    const auto* existing = member(reply, "existing");
    bool reused = existing && existing->is_bool() && existing->get_bool();
    return std::string(" — ") + (reused ? "existing lease reused" : "new lease") +
           ", type=" + textOf(reply, "lease_type");
  });
  // An empty leaseID means either the checkout request failed or its reply had no lease_id string.
  if (leaseID.empty()) {
    // Without a lease nothing else can be tested: the run fails even when the
    // checkout itself answered.
    run.summary();
    return 1;
  }

  // For steps whose only check is that the request succeeded: the reply body is dropped, and the
  // pass note is empty.
  auto post = [&](const char* path, Payload body) -> base::Result<std::string> {
    auto r = postToServers(server, path, body, "");
    if (!r) return std::unexpected(r.error());
    return std::string();
  };

  run.step("Heartbeat", [&] {
    return post("/v1/heartbeat", {{"lease_id", leaseID}, {"pid", pid1}});
  });

  run.step("Verify lease in status", [&]() -> base::Result<std::string> {
    auto body = getFromServers(server, statusURL);
    if (!body) return std::unexpected(body.error());
    if (!hasLease(parseObject(*body), leaseID)) {
      return base::Fail("lease " + leaseID + " not found in status");
    }
    return std::string();
  });

  // The second process's checkout must return the same lease with existing set to true.
  run.step("Multi-PID checkout (second process)", [&]() -> base::Result<std::string> {
    clientTime = base::UTCNowSeconds();
    auto body = postToServers(server, "/v1/checkout", checkoutBody(pid2), "");
    if (!body) return std::unexpected(body.error());
    auto reply = parseObject(*body);
    const auto* id = member(reply, "lease_id");
    const auto* existing = member(reply, "existing");
    bool same = id && id->is_string() && id->get_string() == leaseID;
    bool reused = existing && existing->is_bool() && existing->get_bool();
    if (!same || !reused) {
      return base::Fail("expected existing lease " + leaseID + ", got " + valueText(id));
    }
    return std::string();
  });

  // The order matters: checking in pid1 must leave the lease listed, and only checking in pid2 as
  // well must remove it; the verify steps below expect exactly this sequence.
  run.step("Checkin first process (lease survives)", [&] {
    return post("/v1/checkin", {{"lease_id", leaseID}, {"pid", pid1}});
  });

  run.step("Verify lease still active after partial checkin", [&]() -> base::Result<std::string> {
    auto body = getFromServers(server, statusURL);
    if (!body) return std::unexpected(body.error());
    if (!hasLease(parseObject(*body), leaseID)) {
      return base::Fail("lease " + leaseID + " not found — should still be active");
    }
    return std::string();
  });

  run.step("Checkin second process (lease released)", [&] {
    return post("/v1/checkin", {{"lease_id", leaseID}, {"pid", pid2}});
  });

  // This check passes whenever hasLease is false, which includes a status reply with no leases
  // array.
  run.step("Verify lease released", [&]() -> base::Result<std::string> {
    auto body = getFromServers(server, statusURL);
    if (!body) return std::unexpected(body.error());
    if (hasLease(parseObject(*body), leaseID)) {
      return base::Fail("lease " + leaseID + " still present after full checkin");
    }
    return std::string();
  });

  return run.summary();
}

}  // namespace cli
