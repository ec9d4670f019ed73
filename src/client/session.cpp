// The session's thread: a checkout that goes round the server list until a server
// grants or refuses, then heartbeats at the server's interval; a lease the server no
// longer has is checked out again (the server hands back the machine's lease when it
// still holds it), and while no server answers the grant lasts its grace period.
#include "client/session.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/machine_id.hpp"
#include "base/process_id.hpp"

namespace client {

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The shortest heartbeat interval the library keeps to, whatever a server says.
constexpr milliseconds kMinInterval{50};
// The longest heartbeat interval taken from a server. With kMinInterval it bounds the clamp in
// checkoutAt.
constexpr milliseconds kMaxInterval{std::chrono::hours(24)};

Failure failure(Status s, std::string text) {
  return Failure{s, std::move(text)};
}

// Unreachable, and any value not listed, map to Status::Unreachable.
Status statusOf(TransportFault f) {
  switch (f) {
    case TransportFault::Timeout:
      return Status::Timeout;
    case TransportFault::TooLarge:
      return Status::TooLarge;
    case TransportFault::Protocol:
      return Status::Protocol;
    case TransportFault::Unreachable:
      break;
  }
  return Status::Unreachable;
}

// A failure that asks for another server or a later try rather than a final answer.
bool transient(Status s) {
  // Only these two let acquire keep retrying until the deadline; other failures either move to the
  // next server or end the checkout.
  return s == Status::Unreachable || s == Status::Timeout;
}

// The `error` text of an error reply, or a description of the reply when it has none.
std::string errorText(const Reply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string()) {
      return std::string(e->as_string());
    }
  }
  // E.g. a 502 with an HTML body gives "unexpected reply with status 502".
  return "unexpected reply with status " + std::to_string(r.status);
}

// Falls back to "unknown" when USER and USERNAME are both unset or empty.
std::string userDefault() {
  for (const char* name : {"USER", "USERNAME"}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "unknown";
}

milliseconds minMs(milliseconds a, milliseconds b) {
  return a < b ? a : b;
}

// The current time in UTC with whole seconds ("2025-06-30T10:00:00Z").
std::string utcNow() {
  using namespace std::chrono;
  // Flooring to seconds first keeps the time of day whole. Flooring to days gives midnight UTC, so
  // now - day is the time since midnight.
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Wall-clock milliseconds, compared with token expiries in Unix seconds; waiting uses the steady
// Clock.
int64_t unixMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Checks and completes the options before building the session. Servers and product are required,
// user falls back to the environment and the machine ID to base::MachineID. A vendor key, if
// given, must parse; without one no grant is verified.
std::expected<std::unique_ptr<Session>, Failure> Session::Create(Options opts, EventFn onEvent) {
  if (opts.servers.empty())
    return std::unexpected(failure(Status::InvalidArgument, "no server URL given"));
  if (opts.product.empty())
    return std::unexpected(failure(Status::InvalidArgument, "no product given"));
  if (opts.user.empty()) opts.user = userDefault();
  if (opts.machineID.empty()) {
    auto id = base::MachineID();
    if (!id) {
      return std::unexpected(
          failure(Status::Internal, "cannot find this machine's ID: " + id.error().text()));
    }
    opts.machineID = *id;
  }
  std::optional<Verifier> verifier;
  if (!opts.vendorKeyPEM.empty()) {
    auto v = Verifier::FromPEM(opts.vendorKeyPEM);
    if (!v) return std::unexpected(failure(Status::InvalidArgument, v.error()));
    verifier = std::move(*v);
  }
  std::unique_ptr<Session> s(new Session(std::move(opts), std::move(onEvent)));
  s->verifier_ = std::move(verifier);
  return s;
}

// snap_.server starts at the first server, and identities_ gets one empty slot per server, indexed
// like opts_.servers.
Session::Session(Options opts, EventFn onEvent)
    : opts_(std::move(opts)),
      onEvent_(std::move(onEvent)),
      pid_(std::to_string(base::CurrentPID())),
      rng_(std::random_device{}()) {
  snap_.server = opts_.servers.front().text;
  identities_.resize(opts_.servers.size());
}

// Checks in a held lease and joins the worker; errors are dropped.
Session::~Session() {
  (void)Checkin();
}

Outcome Session::Checkout(milliseconds timeout) {
  if (OnOwnThread()) {
    return std::unexpected(failure(Status::State, "a checkout cannot start from the callback"));
  }
  // controlMu_ serializes checkouts and checkins started from program threads.
  std::lock_guard control(controlMu_);
  if (auto st = start(timeout); !st) return st;
  // Returns once the callback has seen the outcome too.
  std::unique_lock lk(mu_);
  // settled_ is set by run only after acquire returns, and acquire emits Granted or Denied before
  // returning, so the callback has seen the outcome when this wait ends.
  cv_.wait(lk, [&] { return snap_.state != State::Pending && settled_; });
  // Any outcome other than Denied returns success here.
  if (snap_.state == State::Denied) return std::unexpected(snap_.reason);
  return {};
}

Outcome Session::CheckoutAsync(milliseconds timeout) {
  if (OnOwnThread()) {
    return std::unexpected(failure(Status::State, "a checkout cannot start from the callback"));
  }
  std::lock_guard control(controlMu_);
  return start(timeout);
}

// Refuses a negative timeout, and refuses a new checkout while one is pending or a lease is
// granted or lost. A zero timeout is accepted: acquire then reaches the deadline before asking any
// server and denies with Timeout.
Outcome Session::start(milliseconds timeout) {
  if (timeout.count() < 0)
    return std::unexpected(failure(Status::InvalidArgument, "negative timeout"));
  {
    std::lock_guard lk(mu_);
    if (snap_.state == State::Pending || snap_.state == State::Granted ||
        snap_.state == State::Lost) {
      return std::unexpected(failure(Status::State, "a checkout is already under way or held"));
    }
  }
  // A worker from a denied checkout has already returned from acquire, so this join only waits for
  // run to finish.
  if (worker_.joinable()) worker_.join();  // a finished, refused checkout
  {
    std::lock_guard lk(mu_);
    // The snapshot is reset before the thread starts, so Read never shows the previous checkout's
    // lease or reason.
    snap_ = Snapshot{};
    snap_.state = State::Pending;
    snap_.server = opts_.servers.front().text;
    stop_ = false;
    settled_ = false;
  }
  // The deadline is fixed here and bounds the whole checkout, retries included.
  const auto deadline = Clock::now() + timeout;
  try {
    worker_ = std::thread([this, deadline] { run(deadline); });
  } catch (const std::exception& e) {
    std::lock_guard lk(mu_);
    snap_.state = State::Idle;
    return std::unexpected(
        failure(Status::Internal, std::string("cannot start a thread: ") + e.what()));
  }
  return {};
}

// Stops the worker first so no heartbeat or checkout runs meanwhile. Then clears the snapshot and,
// if a lease was granted or lost, checks it in at the server that held it.
Outcome Session::Checkin() {
  std::lock_guard control(controlMu_);
  if (OnOwnThread()) {
    return std::unexpected(
        failure(Status::State, "a session cannot be checked in or closed from its own callback"));
  }
  stopWorker();
  std::string leaseID;
  size_t server = 0;
  {
    std::lock_guard lk(mu_);
    // Lost leases are checked in as well; checkinAt counts a 404 as success.
    if (snap_.state == State::Granted || snap_.state == State::Lost) leaseID = snap_.leaseID;
    server = leaseServer_;
    snap_ = Snapshot{};
    snap_.server = opts_.servers.front().text;
  }
  // Without a lease the call succeeds without a request.
  if (leaseID.empty()) return {};
  return checkinAt(server, leaseID, opts_.transport);
}

Outcome Session::checkinAt(size_t server, const std::string& leaseID,
                           const TransportOptions& topts) {
  json::object body{{"lease_id", leaseID}, {"pid", pid_}};
  // Returns the transport fault's status, or Protocol for any reply other than 200 and 404.
  auto r = Exchange(opts_.servers[server], "POST", "/v1/checkin", json::serialize(body), topts);
  if (!r) return std::unexpected(failure(statusOf(r.error().fault), "checkin: " + r.error().text));
  // A lease the server no longer has is as good as checked in.
  if (r->status != 200 && r->status != 404) {
    return std::unexpected(failure(
        Status::Protocol, "checkin at " + opts_.servers[server].text + ": " + errorText(*r)));
  }
  return {};
}

// Setting stop_ under mu_ and notifying wakes sleepUntil. The worker checks stop_ only when it
// sleeps or between servers in acquire, so the join can wait for a request in flight.
void Session::stopWorker() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// A copy taken under the lock, so its fields agree with each other.
Snapshot Session::Read() const {
  std::lock_guard lk(mu_);
  return snap_;
}

// Callers invoke it with mu_ released, so the callback can call Read and the state getters.
void Session::emit(Event e, Status s) {
  if (!onEvent_) return;
  try {
    onEvent_(e, s);
  } catch (...) {
    // An exception from the program's callback must not end the session's thread.
  }
}

// Returns false when stop_ is set, now or during the wait, and true when until is reached; a time
// already past returns at once.
bool Session::sleepUntil(Clock::time_point until) {
  std::unique_lock lk(mu_);
  return !cv_.wait_until(lk, until, [&] { return stop_; });
}

// Scales the interval by a random factor in [0.75, 1.0), so heartbeats come early rather than
// late; e.g. 10 s gives 7.5 s to just under 10 s.
milliseconds Session::jittered(milliseconds interval) {
  std::uniform_real_distribution<double> d(0.75, 1.0);
  return milliseconds(static_cast<int64_t>(static_cast<double>(interval.count()) * d(rng_)));
}

milliseconds Session::graceFor(const Grant& g) const {
  // E.g. with grace -1 and a 10 s interval: 10000 * 5 / 2 = 25000 ms.
  if (opts_.grace.count() >= 0) return opts_.grace;
  // The server's lease time to live is two and a half heartbeat intervals.
  return milliseconds(g.interval.count() * 5 / 2);
}

// Sends one checkout to server idx and turns the reply into a Grant, or a Failure whose status
// acquire and hold act on.
std::expected<Session::Grant, Failure> Session::checkoutAt(size_t idx,
                                                           const TransportOptions& topts) {
  const ServerURL& server = opts_.servers[idx];
  json::object body{{"product", opts_.product},
                    {"user", opts_.user},
                    {"machine_id", opts_.machineID},
                    {"pid", pid_},
                    {"client_time", utcNow()}};
  const std::string at = "checkout at " + server.text + ": ";
  std::string nonce;
  if (verifier_) {
    // The server must prove who it is before its grant can count.
    if (auto id = identityOf(idx, topts); !id) {
      return std::unexpected(failure(id.error().status, at + id.error().text));
    }
    auto fresh = NewNonce();
    if (!fresh) return std::unexpected(failure(Status::Internal, at + "nonce: " + fresh.error()));
    nonce = std::move(*fresh);
    body["nonce"] = nonce;
  }
  auto r = Exchange(server, "POST", "/v1/checkout", json::serialize(body), topts);
  if (!r) return std::unexpected(failure(statusOf(r.error().fault), at + r.error().text));
  // 404 is UnknownProduct, 409 NoSeats, 403 Expired or Unauthorized by its error text. 5xx is
  // Unreachable so the next server is tried, and any other code is Protocol.
  switch (r->status) {
    case 200:
      break;
    case 404:
      return std::unexpected(failure(Status::UnknownProduct, at + errorText(*r)));
    case 409:
      return std::unexpected(failure(Status::NoSeats, at + errorText(*r)));
    case 403: {
      std::string text = errorText(*r);
      // Only this exact text marks expiry; any other 403 is Unauthorized.
      Status s = text == "all licenses for this product have expired" ? Status::Expired
                                                                      : Status::Unauthorized;
      return std::unexpected(failure(s, at + text));
    }
    default:
      if (r->status >= 500)
        return std::unexpected(failure(Status::Unreachable, at + errorText(*r)));
      return std::unexpected(failure(Status::Protocol, at + errorText(*r)));
  }
  boost::system::error_code ec;
  json::value v = json::parse(r->body, ec);
  const json::object* o = !ec ? v.if_object() : nullptr;
  const json::value* id = o ? o->if_contains("lease_id") : nullptr;
  const json::value* type = o ? o->if_contains("lease_type") : nullptr;
  const json::value* interval = o ? o->if_contains("heartbeat_interval_seconds") : nullptr;
  // A 200 reply needs a non-empty lease ID, a string lease type and a numeric interval, or it is
  // not taken as a grant.
  if (!id || !id->is_string() || id->as_string().empty() || !type || !type->is_string() ||
      !interval || !interval->is_number()) {
    return std::unexpected(
        failure(Status::Protocol, at + "the reply is not a checkout reply of a license server"));
  }
  boost::system::error_code nec;
  double seconds = interval->to_number<double>(nec);
  // An interval that is not finite or cannot be converted becomes 0, which the clamp raises to
  // kMinInterval.
  if (nec || !std::isfinite(seconds)) seconds = 0;
  Grant g;
  g.leaseID = std::string(id->as_string());
  g.leaseType = std::string(type->as_string());
  // Capping at one day before multiplying keeps the cast in range. E.g. 30 gives 30000 ms, while
  // 0.01 gives 10 ms and a negative value gives a negative count; the clamp raises both to 50 ms.
  auto ms = milliseconds(static_cast<int64_t>(std::min(seconds, 86400.0) * 1000));
  g.interval = std::clamp(ms, kMinInterval, kMaxInterval);
  if (verifier_) {
    auto exp = checkToken(idx, r->body, g.leaseID, nonce);
    if (!exp) {
      // A grant that does not verify is no grant: hand back the seat the server may have
      // set aside for it rather than leave it held until the server reaps it.
      (void)checkinAt(idx, g.leaseID, topts);
      return std::unexpected(failure(exp.error().status, at + exp.error().text));
    }
    // tokenExp is in Unix seconds, as validUntil multiplies it by 1000; without a verifier it is
    // not set here.
    g.tokenExp = *exp;
  }
  return g;
}

// Heartbeats the current lease at server idx. notFound flags a 404 so hold can tell a lost lease
// from an absent server. tokenExp changes only after the token checks out.
Outcome Session::heartbeatAt(size_t idx, bool& notFound, int64_t& tokenExp) {
  notFound = false;
  const ServerURL& server = opts_.servers[idx];
  std::string leaseID;
  {
    std::lock_guard lk(mu_);
    leaseID = snap_.leaseID;
  }
  json::object body{{"lease_id", leaseID}, {"pid", pid_}};
  std::string nonce;
  const std::string at = "heartbeat at " + server.text + ": ";
  if (verifier_) {
    auto fresh = NewNonce();
    if (!fresh) return std::unexpected(failure(Status::Internal, at + "nonce: " + fresh.error()));
    nonce = std::move(*fresh);
    body["nonce"] = nonce;
  }
  auto r = Exchange(server, "POST", "/v1/heartbeat", json::serialize(body), opts_.transport);
  if (!r) return std::unexpected(failure(statusOf(r.error().fault), at + r.error().text));
  if (r->status == 200) {
    if (!verifier_) return {};
    // A failed token check may have dropped the identity, so it is fetched again before this reply
    // is checked.
    if (!identities_[idx]) {
      if (auto id = identityOf(idx, opts_.transport); !id) {
        return std::unexpected(failure(id.error().status, at + id.error().text));
      }
    }
    auto exp = checkToken(idx, r->body, leaseID, nonce);
    if (!exp) return std::unexpected(failure(exp.error().status, at + exp.error().text));
    tokenExp = *exp;
    return {};
  }
  if (r->status == 404) notFound = true;
  // A 404 counts as Unreachable, with notFound set; 5xx is Unreachable and any other code is
  // Protocol.
  Status s = r->status >= 500 || r->status == 404 ? Status::Unreachable : Status::Protocol;
  return std::unexpected(failure(s, at + errorText(*r)));
}

// Returns the cached identity of server idx. On first use it fetches it and checks it against the
// vendor key and product; only a verified identity is cached.
std::expected<ServerIdentity, Failure> Session::identityOf(size_t idx,
                                                           const TransportOptions& topts) {
  if (identities_[idx]) return *identities_[idx];
  auto r = Exchange(opts_.servers[idx], "GET", "/v1/identity", "", topts);
  if (!r) return std::unexpected(failure(statusOf(r.error().fault), "identity: " + r.error().text));
  if (r->status != 200) {
    return std::unexpected(failure(Status::NotVerified, "identity: " + errorText(*r)));
  }
  auto id = verifier_->CheckIdentity(r->body, opts_.product);
  if (!id)
    return std::unexpected(failure(Status::NotVerified, "grant not verified: " + id.error()));
  identities_[idx] = *id;
  return *id;
}

// Checks the reply's lease token against the server's identity and the lease ID, product, machine
// ID, pid and nonce that were sent, and returns the token's expiry. It dereferences
// identities_[idx], which checkoutAt and heartbeatAt fill first, and any failure clears that
// cache.
std::expected<int64_t, Failure> Session::checkToken(size_t idx, const std::string& body,
                                                    const std::string& leaseID,
                                                    const std::string& nonce) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  const json::object* o = !ec ? v.if_object() : nullptr;
  const json::value* token = o ? o->if_contains("lease_token") : nullptr;
  if (!token || !token->is_string()) {
    identities_[idx].reset();
    return std::unexpected(
        failure(Status::NotVerified, "grant not verified: the reply has no lease token"));
  }
  auto exp = Verifier::CheckToken(std::string(token->as_string()), *identities_[idx],
                                  {leaseID, opts_.product, opts_.machineID, pid_, nonce});
  if (!exp) {
    identities_[idx].reset();  // fetched again next time: the server may have a new key
    return std::unexpected(failure(Status::NotVerified, "grant not verified: " + exp.error()));
  }
  return *exp;
}

// Steady-clock end of validity. With a verified token it is the token's expiry, moved over from
// wall time and capped by lastGood + grace when the program set a grace; otherwise it is lastGood
// + grace. E.g. token 60 s away with grace 10 s gives lastGood + 10 s.
Clock::time_point Session::validUntil(Clock::time_point lastGood, int64_t tokenExp) const {
  if (verifier_ && tokenExp > 0) {
    auto t = Clock::now() + milliseconds(tokenExp * 1000 - unixMsNow());
    // A grace the program set shortens the token's time, never lengthens it.
    return opts_.grace.count() >= 0 ? std::min(t, lastGood + grace_) : t;
  }
  return lastGood + grace_;
}

// The same end in Unix milliseconds for the snapshot; without a token the grace is counted from
// now.
int64_t Session::validUntilUnixMs(int64_t tokenExp) const {
  if (verifier_ && tokenExp > 0) return tokenExp * 1000;
  return unixMsNow() + grace_.count();
}

// The worker's body: acquire, then mark settled and wake Checkout, then hold the lease until
// stopped. workerID_ is set for the life of the worker and cleared at its end.
void Session::run(Clock::time_point deadline) {
  workerID_ = std::this_thread::get_id();
  bool granted = acquire(deadline);
  {
    std::lock_guard lk(mu_);
    settled_ = true;
    // A stop during acquire leaves Pending, which is turned back into Idle so a new checkout is
    // allowed.
    if (snap_.state == State::Pending) snap_.state = State::Idle;  // stopped before an answer
  }
  cv_.notify_all();
  if (granted) hold();
  workerID_ = std::thread::id();
}

// Runs checkout rounds over the servers in list order until a grant, a final refusal, a stop or
// the deadline. Between rounds it waits a backoff that doubles from retryFirst up to retryMax.
bool Session::acquire(Clock::time_point deadline) {
  const size_t n = opts_.servers.size();
  milliseconds backoff = opts_.retryFirst;
  Failure last = failure(Status::Timeout, "no grant in the time given");
  for (;;) {
    bool anyTransient = false;
    for (size_t idx = 0; idx < n; ++idx) {
      auto now = Clock::now();
      {
        std::lock_guard lk(mu_);
        if (stop_) return false;
        snap_.server = opts_.servers[idx].text;
      }
      if (now >= deadline) break;
      TransportOptions topts = opts_.transport;
      // Each request's timeouts are cut to the time left plus 1 ms. The extra ms keeps
      // duration_cast's rounding down from giving a zero timeout; e.g. 0.4 ms left gives 1 ms.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
      topts.connectTimeout = minMs(topts.connectTimeout, left);
      topts.requestTimeout = minMs(topts.requestTimeout, left);
      auto g = checkoutAt(idx, topts);
      if (g) {
        interval_ = g->interval;
        grace_ = graceFor(*g);
        {
          std::lock_guard lk(mu_);
          snap_.state = State::Granted;
          snap_.reason = {};
          snap_.leaseID = g->leaseID;
          snap_.leaseType = g->leaseType;
          snap_.expiryUnixMs = validUntilUnixMs(g->tokenExp);
          leaseServer_ = idx;
        }
        tokenExp_ = g->tokenExp;
        cv_.notify_all();
        emit(Event::Granted, Status::Ok);
        // A grant from any server but the first also reports ServerChanged.
        if (idx != 0) emit(Event::ServerChanged, Status::Ok);
        return true;
      }
      last = g.error();
      // A server that refuses the product, its seats or this machine has answered.
      if (!transient(last.status) && last.status != Status::Protocol &&
          last.status != Status::TooLarge && last.status != Status::NotVerified) {
        break;
      }
      anyTransient = anyTransient || transient(last.status);
    }
    // The end is final when the last failure is not transient and no earlier server this round
    // failed transiently with time left. E.g. server 0 times out and server 1 answers 409: last is
    // NoSeats, but anyTransient is set, so it retries. With server 1 alone, the 409 is final.
    const bool final = !transient(last.status) && !(anyTransient && Clock::now() < deadline);
    if (final || Clock::now() >= deadline) {
      // A deadline reached through transient, protocol or verification failures is reported as
      // Timeout, keeping the last error's text.
      if (!final && last.status != Status::Timeout) {
        last = failure(Status::Timeout, "no grant in the time given; last error: " + last.text);
      }
      {
        std::lock_guard lk(mu_);
        snap_.state = State::Denied;
        snap_.reason = last;
      }
      cv_.notify_all();
      emit(Event::Denied, last.status);
      return false;
    }
    // Sleeps the backoff but not past the deadline. A stop ends the checkout without Denied, and
    // run then sets Idle.
    if (!sleepUntil(std::min(Clock::now() + backoff, deadline))) return false;
    backoff = std::min(backoff * 2, opts_.retryMax);
  }
}

// Keeps the grant alive by heartbeating at the lease's server. On failure it moves round the list,
// where a new checkout is needed, and after a 404 it checks out again. Once validity ends without
// an answer it marks the grant Lost, and it keeps trying after that.
void Session::hold() {
  const size_t n = opts_.servers.size();
  size_t idx;
  {
    std::lock_guard lk(mu_);
    idx = leaseServer_;
  }
  auto lastGood = Clock::now();
  auto until = validUntil(lastGood, tokenExp_);
  // The first heartbeat comes 75 to 100 percent of an interval after the grant.
  auto next = lastGood + jittered(interval_);
  milliseconds backoff = opts_.retryFirst;
  size_t failures = 0;
  bool needCheckout = false;
  for (;;) {
    if (!sleepUntil(next)) return;
    Failure fault;
    bool ok = false;
    bool notFound = false;
    if (needCheckout) {
      // Uses the full transport timeouts, since hold has no deadline.
      auto g = checkoutAt(idx, opts_.transport);
      if (g) {
        ok = true;
        interval_ = g->interval;
        grace_ = graceFor(*g);
        tokenExp_ = g->tokenExp;
        needCheckout = false;
        std::lock_guard lk(mu_);
        snap_.leaseID = g->leaseID;
        snap_.leaseType = g->leaseType;
      } else {
        fault = g.error();
      }
    } else {
      // tokenExp_ is passed by reference and changes only when a reply verifies.
      auto h = heartbeatAt(idx, notFound, tokenExp_);
      if (h) {
        ok = true;
      } else {
        fault = h.error();
      }
    }

    if (ok) {
      lastGood = Clock::now();
      until = validUntil(lastGood, tokenExp_);
      failures = 0;
      backoff = opts_.retryFirst;
      bool regained = false, changed = false;
      {
        std::lock_guard lk(mu_);
        regained = snap_.state == State::Lost;
        // changed is set when the answer came from a server other than the lease's, e.g. after a
        // failover checkout.
        changed = idx != leaseServer_;
        snap_.state = State::Granted;
        snap_.reason = {};
        snap_.server = opts_.servers[idx].text;
        snap_.expiryUnixMs = validUntilUnixMs(tokenExp_);
        leaseServer_ = idx;
      }
      if (regained) emit(Event::Regained, Status::Ok);
      if (changed) emit(Event::ServerChanged, Status::Ok);
      next = lastGood + jittered(interval_);
      continue;
    }

    if (notFound) {
      // The server holding the lease no longer has it (reaped, released, its file
      // lost): the grant is gone. Another server of the list never had it.
      bool lost = false;
      {
        std::lock_guard lk(mu_);
        // Only the lease's own server can lose the grant this way; a 404 elsewhere just asks for a
        // checkout there.
        if (idx == leaseServer_ && snap_.state == State::Granted) {
          snap_.state = State::Lost;
          snap_.reason = failure(Status::Unreachable, fault.text);
          snap_.expiryUnixMs = 0;
          lost = true;
        }
      }
      if (lost) emit(Event::Lost, Status::Unreachable);
      needCheckout = true;
      // The checkout is tried at once at the same server.
      next = Clock::now();
      continue;
    }

    // No answer, or a refusal: try the next server, and wait once the round is done.
    if (n > 1) {
      idx = (idx + 1) % n;
      std::lock_guard lk(mu_);
      // Any server but the lease's one never had this lease, so it needs a checkout. Once set, the
      // flag stays until a checkout succeeds, even when the round returns to the lease's server.
      needCheckout = needCheckout || idx != leaseServer_;
      snap_.server = opts_.servers[idx].text;
    }
    ++failures;
    next = Clock::now();
    // The backoff is added after each full round of n failures and after any non-transient one.
    // E.g. with 3 servers the first two timeouts try the next server at once and the third waits;
    // with n == 1 every failure waits.
    if (failures % n == 0 || !transient(fault.status)) {
      next += backoff;
      backoff = std::min(backoff * 2, opts_.retryMax);
    }
    // Without a server the grant lasts its grace period.
    bool lost = false;
    {
      std::lock_guard lk(mu_);
      // The grant is only marked Lost here, after a failure, once the time of validity has passed.
      if (snap_.state == State::Granted && Clock::now() >= until) {
        snap_.state = State::Lost;
        snap_.reason = fault;
        snap_.expiryUnixMs = 0;
        lost = true;
      }
    }
    if (lost) emit(Event::Lost, fault.status);
    // Do not sleep past the moment the grace runs out: report it then.
    {
      std::lock_guard lk(mu_);
      // E.g. the backoff would wake in 8 s but the grace ends in 3 s: waking at 3 s lets the next
      // failure mark the grant Lost on time.
      if (snap_.state == State::Granted) next = std::min(next, until);
    }
  }
}

}  // namespace client
