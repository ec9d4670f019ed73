// A client session: one lease of one product, checked out, kept alive by a thread of
// its own and checked in. The C ABI (client_api.cpp) is a thin layer over this class.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/transport.hpp"
#include "client/verify.hpp"

namespace client {

// The numbers are those of calvorent_status, calvorent_state and calvorent_event.
enum class Status {
  Ok = 0,
  InvalidArgument = 1,
  BadURL = 2,
  UnknownProduct = 3,
  NoSeats = 4,
  Expired = 5,
  Unauthorized = 6,
  Protocol = 7,
  TooLarge = 8,
  Timeout = 9,
  Unreachable = 10,
  NotVerified = 11,
  State = 12,
  BufferTooSmall = 13,
  Internal = 14,
};
enum class State { Idle = 0, Pending = 1, Granted = 2, Lost = 3, Denied = 4 };
enum class Event { Granted = 0, Lost = 1, Regained = 2, ServerChanged = 3, Denied = 4 };

struct Failure {
  Status status = Status::Ok;
  std::string text;
};
using Outcome = std::expected<void, Failure>;

struct Options {
  std::vector<ServerURL> servers;
  std::string product;
  std::string user;       // empty: the OS user
  std::string machineID;  // empty: this machine's ID
  std::string vendorKeyPEM;
  TransportOptions transport;
  std::chrono::milliseconds grace{-1};  // -1: the lease's time to live
  std::chrono::milliseconds retryFirst{500};
  std::chrono::milliseconds retryMax{30000};
};

// What a session holds at one moment.
struct Snapshot {
  State state = State::Idle;
  Failure reason;
  std::string leaseID;
  std::string leaseType;
  std::string server;
  int64_t expiryUnixMs = 0;
};

using EventFn = std::function<void(Event, Status)>;

class Session {
 public:
  // Fills in the default user and machine ID; fails when a default cannot be found.
  static std::expected<std::unique_ptr<Session>, Failure> Create(Options opts, EventFn onEvent);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Blocks until granted or refused, at most about `timeout`.
  Outcome Checkout(std::chrono::milliseconds timeout);
  // Starts a checkout; the event function reports its end.
  Outcome CheckoutAsync(std::chrono::milliseconds timeout);
  // Stops the session's thread and gives a held lease back.
  Outcome Checkin();

  Snapshot Read() const;
  // True on the session's own thread (where events are reported).
  bool OnOwnThread() const { return std::this_thread::get_id() == workerID_.load(); }

 private:
  Session(Options opts, EventFn onEvent);

  struct Grant {
    std::string leaseID;
    std::string leaseType;
    std::chrono::milliseconds interval{};
    int64_t tokenExp = 0;  // the signed token's expiry (seconds since 1970), when verified
  };

  Outcome start(std::chrono::milliseconds timeout);
  void run(std::chrono::steady_clock::time_point deadline);
  bool acquire(std::chrono::steady_clock::time_point deadline);
  void hold();
  // Sleeps until `until` or a stop; false when stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point until);
  std::expected<Grant, Failure> checkoutAt(size_t server, const TransportOptions& topts);
  // Checks the lease in at `server`; a lease the server no longer has counts as done.
  Outcome checkinAt(size_t server, const std::string& leaseID, const TransportOptions& topts);
  // Heartbeat: ok, or the failure (`notFound` set when the server has no such lease).
  Outcome heartbeatAt(size_t server, bool& notFound, int64_t& tokenExp);
  // The server's checked identity (fetched once per server); only with a vendor key.
  std::expected<ServerIdentity, Failure> identityOf(size_t server, const TransportOptions& topts);
  // Checks the lease token of a reply body.
  std::expected<int64_t, Failure> checkToken(size_t server, const std::string& body,
                                             const std::string& leaseID, const std::string& nonce);
  // Until when a grant holds: the token's expiry, else the grace after `lastGood`.
  std::chrono::steady_clock::time_point validUntil(std::chrono::steady_clock::time_point lastGood,
                                                   int64_t tokenExp) const;
  int64_t validUntilUnixMs(int64_t tokenExp) const;
  void emit(Event e, Status s);
  std::chrono::milliseconds graceFor(const Grant& g) const;
  std::chrono::milliseconds jittered(std::chrono::milliseconds interval);
  void stopWorker();

  const Options opts_;
  const EventFn onEvent_;
  const std::string pid_;
  std::optional<Verifier> verifier_;
  std::vector<std::optional<ServerIdentity>> identities_;  // worker thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool settled_ = true;                   // the checkout's outcome has been reported (mu_)
  Snapshot snap_;                         // guarded by mu_
  size_t leaseServer_ = 0;                // index of the server that holds the lease (mu_)
  std::chrono::milliseconds interval_{};  // worker thread only
  std::chrono::milliseconds grace_{};     // worker thread only
  int64_t tokenExp_ = 0;                  // worker thread only
  std::thread worker_;
  std::atomic<std::thread::id> workerID_{};
  std::mutex controlMu_;  // one Checkout/Checkin at a time
  std::minstd_rand rng_;  // worker thread only
};

}  // namespace client
