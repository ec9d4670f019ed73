// The C++ form of client_driver.c, on the header-only RAII layer: same arguments, same
// lines, and the session checks in when it goes out of scope.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "calvorent/client.hpp"

namespace {

// The event callback and main print through this lock, so two lines never mix within one line.
std::mutex outMu;

void line(const std::string& text) {
  std::lock_guard lk(outMu);
  // std::endl flushes each line, as fflush does in the C driver.
  std::cout << text << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  calvorent::Options opts;
  std::chrono::milliseconds timeout(10000);
  bool async = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--async") {
      async = true;
      continue;
    }
    // As in the C driver, every flag but --async consumes the next argument; the index only moves
    // on when there is one.
    std::string v = i + 1 < argc ? argv[++i] : "";
    if (a == "--server")
      opts.servers.push_back(v);
    else if (a == "--product")
      opts.product = v;
    else if (a == "--user")
      opts.user = v;
    else if (a == "--machine-id")
      opts.machine_id = v;
    else if (a == "--vendor-key-file")
      opts.vendor_key_file = v;
    else if (a == "--ca-file")
      opts.ca_file = v;
    else if (a == "--grace-ms")
      opts.offline_grace = std::chrono::milliseconds(std::stoll(v));
    else if (a == "--retry-ms") {
      std::chrono::milliseconds first(std::stoll(v));
      // The first delay and four times it, as --retry-ms sets them in the C driver.
      opts.retry = {first, first * 4};
    } else if (a == "--request-timeout-ms")
      opts.request_timeout = std::chrono::milliseconds(std::stoll(v));
    else if (a == "--connect-timeout-ms")
      opts.connect_timeout = std::chrono::milliseconds(std::stoll(v));
    else if (a == "--timeout-ms")
      timeout = std::chrono::milliseconds(std::stoll(v));
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  // Runs one step and prints its line in the C driver's format; only calvorent::Error is caught,
  // turned into an error line and answered with false.
  auto attempt = [](const char* what, auto&& fn) {
    try {
      fn();
      line(std::string(what) + " ok");
      return true;
    } catch (const calvorent::Error& e) {
      std::string name = calvorent_status_name(e.status());
      line(std::string(what) + " error " + name + " " +
           std::string(e.what()).substr(name.size() + 2));
      return false;
    }
  };
  std::unique_ptr<calvorent::Session> session;
  if (!attempt("session", [&] {
        session = std::make_unique<calvorent::Session>(opts, [](calvorent::Event e,
                                                                calvorent::Status s) {
          line(std::string("event ") + calvorent_event_name(e) + " " + calvorent_status_name(s));
        });
      })) {
    // Exit code 1 when the session cannot be made, as in the C driver.
    return 1;
  }
  attempt("checkout",
          [&] { async ? session->checkout_async(timeout) : session->checkout(timeout); });
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "state") {
      // The expiry as milliseconds since the epoch, the same number the C driver prints.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    session->expiry().time_since_epoch())
                    .count();
      auto id = session->lease_id(), type = session->lease_type();
      line(std::string("state ") + calvorent_state_name(session->state()) + " " +
           (id.empty() ? "-" : id) + " " + (type.empty() ? "-" : type) + " " + session->server() +
           " " + std::to_string(ms));
    } else if (cmd == "checkin") {
      attempt("checkin", [&] { session->checkin(); });
    } else if (cmd == "checkout") {
      attempt("checkout", [&] { session->checkout(timeout); });
    } else if (cmd.rfind("cycles ", 0) == 0) {
      int n = std::stoi(cmd.substr(7));
      // An exception from any checkout or checkin ends the loop and prints the error once; zero or
      // fewer cycles prints "cycles ok".
      attempt("cycles", [&] {
        for (int k = 0; k < n; ++k) {
          session->checkout(timeout);
          session->checkin();
        }
      });
    } else if (cmd == "quit") {
      break;
    }
  }
  session.reset();  // checks in
  // Destruction cannot report a result, so close always prints ok.
  line("close ok");
  return 0;
}
