// Checkout, heartbeat and checkin: the lease protocol between client programs and the
// server. The pools decide the kind of seat; the store enforces the limits.

#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "api/body.hpp"
#include "api/lease_protocol.hpp"
#include "api/lease_token.hpp"
#include "api/server.hpp"
#include "base/duration.hpp"
#include "base/json.hpp"
#include "base/secure.hpp"
#include "base/strings.hpp"
#include "store/store.hpp"

namespace api {

namespace {

constexpr std::string_view kLeaseFieldsRequired = "lease_id and pid are required";
constexpr std::string_view kNonceTooLong = "nonce must be at most 64 bytes";

// The members are filled by the JSON field table in decodeLeaseRequest.
struct leaseRequest {
  std::string lease_id;
  std::string pid;
  std::string nonce;
};

// Holds a reference, so it is only valid while the referenced string lives. Here that is within a
// single oversizeField call.
struct namedField {
  std::string_view name;
  const std::string& value;
};

// The refusal text for the first field longer than kMaxFieldBytes, or nothing.
std::optional<std::string> oversizeField(std::initializer_list<namedField> fields) {
  for (const auto& f : fields) {
    if (f.value.size() > kMaxFieldBytes) {
      return std::string(f.name) + " must be at most " + std::to_string(kMaxFieldBytes) + " bytes";
    }
  }
  return std::nullopt;
}

// Heartbeat and checkin: the reply for a request without both fields or with one too
// long, or nothing when the request may go on.
std::optional<std::pair<int, std::string>> leaseRequestFault(const leaseRequest& req) {
  // Missing fields are checked before length, so an empty lease_id reports as required, not as too
  // long.
  if (req.lease_id.empty() || req.pid.empty()) {
    return std::pair{400, std::string(kLeaseFieldsRequired)};
  }
  if (auto tooLong = oversizeField({{"lease_id", req.lease_id}, {"pid", req.pid}})) {
    return std::pair{400, std::move(*tooLong)};
  }
  return std::nullopt;
}

// `withNonce`: the request may carry a nonce (only when grants are signed).
bool decodeLeaseRequest(const http::Request& r, leaseRequest& req, bool withNonce) {
  // The nonce comes last so that first(2) can drop it from the table when grants are unsigned.
  const base::json::Field fields[] = {
      base::json::Field::Str("lease_id", &req.lease_id),
      base::json::Field::Str("pid", &req.pid),
      base::json::Field::Str("nonce", &req.nonce),
  };
  return decodeBody(r, std::span(fields).first(withNonce ? 3 : 2)).has_value();
}

}  // namespace

base::Result<std::string> newLeaseID(const RandomFunc& random) {
  std::array<unsigned char, 16> b{};
  // A failure from the random source becomes an error prefixed with "lease ID", and no ID is made.
  if (auto st = random(b.data(), b.size()); !st) {
    return base::Fail(base::Error::Prefix("lease ID", st.error()));
  }
  // Sets the version-4 UUID bits in byte 6 and the variant bits in byte 8. The other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving hex groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    base::AppendHex(id, b[i]);
  }
  return id;
}

base::Result<store::Lease> createLease(const checkoutRequest& req,
                                       const store::LeaseType& leaseType, const base::Time& now,
                                       const RandomFunc& random) {
  auto id = newLeaseID(random);
  if (!id) return base::Fail(id.error());
  store::Lease lease;
  lease.ID = std::move(*id);
  lease.User = req.user;
  lease.MachineID = req.machine_id;
  lease.Product = req.product;
  lease.LeaseType = leaseType;
  lease.CheckedOutAt = now;
  // The requesting process is recorded as the lease's first process.
  lease.Processes[req.pid] = store::ProcessInfo{req.pid, now};
  return lease;
}

void Server::handleCheckout(const http::Request& r, http::Response& w) {
  checkoutRequest req;
  std::string nonce;  // read only when grants are signed
  const base::json::Field fields[] = {
      base::json::Field::Str("product", &req.product),
      base::json::Field::Str("user", &req.user),
      base::json::Field::Str("machine_id", &req.machine_id),
      base::json::Field::Str("pid", &req.pid),
      base::json::Field::Str("client_time", &req.client_time),
      base::json::Field::Str("nonce", &nonce),
  };
  // The nonce entry sits last, so first(5) leaves it out of the decode when nothing is signed.
  const bool signing = Verification != nullptr;
  if (!decodeBody(r, std::span(fields).first(signing ? 6 : 5))) {
    return writeError(w, 400, kInvalidBody);
  }
  if (req.product.empty() || req.user.empty() || req.machine_id.empty() || req.pid.empty() ||
      req.client_time.empty()) {
    return writeError(w, 400, "product, user, machine_id, pid, and client_time are required");
  }
  if (auto tooLong = oversizeField({{"product", req.product},
                                    {"user", req.user},
                                    {"machine_id", req.machine_id},
                                    {"pid", req.pid},
                                    {"client_time", req.client_time}})) {
    return writeError(w, 400, *tooLong);
  }
  // client_time is only checked for format here. Nothing else in this handler reads it.
  if (!base::ParseRFC3339(req.client_time)) {
    return writeError(w, 400, "client_time must be a valid RFC 3339 timestamp");
  }
  // An empty nonce passes. Only its length is limited.
  if (nonce.size() > kMaxNonceBytes) return writeError(w, 400, kNonceTooLong);

  license::ProductConfigPtr pool;
  {
    license::ProductMapPtr current = products();
    if (current) {
      auto it = current->find(req.product);
      if (it != current->end()) pool = it->second;
    }
  }
  if (!pool) {
    logDenied(req.product, req.user, req.machine_id, usage::kReasonUnknownProduct);
    return writeError(w, 404, "unknown product: " + req.product);
  }

  base::Time now = base::Now();
  // An all-expired pool is refused before the machine is checked, so even an allowed machine gets
  // 403 here.
  if (!pool->HasAnyValidLicense(now.wall)) {
    metrics->deniedExpired.fetch_add(1);
    logDenied(req.product, req.user, req.machine_id, usage::kReasonExpired);
    return writeError(w, 403, "all licenses for this product have expired");
  }

  store::LeaseType leaseType;
  int64_t seats = 0;
  // An allowed machine gets a node-locked lease and passes 0 seats to Checkout. Only floating
  // checkouts hand the store a seat limit.
  if (pool->IsMachineAllowed(req.machine_id, now.wall)) {
    leaseType = std::string(license::TypeNodeLocked);
  } else {
    seats = pool->TotalFloatingSeats(now.wall);
    // An unlisted machine with no floating seats is refused before any lease ID is drawn.
    if (seats == 0) {
      metrics->deniedUnauthorized.fetch_add(1);
      logDenied(req.product, req.user, req.machine_id, usage::kReasonNotAuthorized);
      Logger.Warn("checkout denied: machine not authorized",
                  {{"product", req.product}, {"machine_id", req.machine_id}, {"user", req.user}});
      return writeError(w, 403, "machine not authorized and no floating seats available");
    }
    leaseType = std::string(license::TypeFloating);
  }

  // The ID is drawn before the store call. On failure, writeUnexpected replies and the store is
  // not touched.
  auto fresh = createLease(req, leaseType, now, options_.randomBytes);
  if (!fresh) return writeUnexpected(w, fresh.error());
  auto result = Store->Checkout(std::move(*fresh), seats);
  if (!result) {
    // Other store errors reply at once, with no denial metric or usage log entry. Both paths leave
    // the status to writeStoreError.
    if (!base::Is(result.error(), store::ErrNoFloatingSeats)) {
      return writeStoreError(w, result.error());
    }
    metrics->deniedNoSeats.fetch_add(1);
    logDenied(req.product, req.user, req.machine_id, usage::kReasonNoSeats);
    Logger.Warn("checkout denied: no floating seats available", {{"product", req.product},
                                                                 {"user", req.user},
                                                                 {"machine_id", req.machine_id},
                                                                 {"seats", seats}});
    return writeStoreError(w, result.error());
  }
  const store::Lease& lease = result->lease;
  // For an existing lease, the log shows the store's lease type, and the duplicate counter is
  // raised in place of the per-type counter.
  if (result->Existing) {
    metrics->checkoutsDuplicate.fetch_add(1);
    Logger.Info("checkout (existing lease returned)", {{"lease_id", lease.ID},
                                                       {"product", req.product},
                                                       {"user", req.user},
                                                       {"machine_id", req.machine_id},
                                                       {"lease_type", lease.LeaseType}});
  } else if (leaseType == license::TypeNodeLocked) {
    metrics->checkoutsNodeLocked.fetch_add(1);
    Logger.Info("checkout (node-locked)", {{"lease_id", lease.ID},
                                           {"product", req.product},
                                           {"user", req.user},
                                           {"machine_id", req.machine_id}});
  } else {
    metrics->checkoutsFloating.fetch_add(1);
    Logger.Info("checkout (floating)", {{"lease_id", lease.ID},
                                        {"product", req.product},
                                        {"user", req.user},
                                        {"machine_id", req.machine_id}});
  }

  std::optional<std::string> token;
  if (signing) {
    // The token is signed from the lease the store returned, so an existing lease is signed with
    // its stored facts.
    auto signedToken =
        leaseToken(*Verification, lease, req.pid, pool.get(), nonce, now.wall, Store->LeaseTTL());
    if (!signedToken) return writeError(w, 500, "failed to sign lease token");
    token = std::move(*signedToken);
  }

  std::string body;
  base::json::Writer reply(body);
  // The expiry fields come from the pool as of this request's time.
  reply.BeginObject()
      .Key("lease_id")
      .String(lease.ID)
      .Key("product")
      .String(req.product)
      .Key("lease_type")
      .String(lease.LeaseType)
      .Key("heartbeat_interval_seconds")
      .Number(base::Seconds(HeartbeatInterval))
      .Key("existing")
      .Bool(result->Existing)
      .Key("earliest_expiry")
      .String(pool->EarliestExpiry(now.wall))
      .Key("days_until_earliest_expiry")
      .Int(pool->DaysUntilEarliestExpiry(now.wall));
  // lease_token is present only when grants are signed.
  if (token) reply.Key("lease_token").String(*token);
  reply.EndObject();
  writeJSON(w, 200, std::move(body));
}

void Server::handleHeartbeat(const http::Request& r, http::Response& w) {
  leaseRequest req;
  const bool signing = Verification != nullptr;
  // A nonce is decoded only when grants are signed. Without signing, only lease_id and pid are
  // read.
  if (!decodeLeaseRequest(r, req, signing)) return writeError(w, 400, kInvalidBody);
  if (auto fault = leaseRequestFault(req)) return writeError(w, fault->first, fault->second);
  if (req.nonce.size() > kMaxNonceBytes) return writeError(w, 400, kNonceTooLong);
  store::Lease facts;
  // The store fills facts only when a token must be signed; otherwise it is handed nullptr.
  if (auto st = Store->Heartbeat(req.lease_id, req.pid, signing ? &facts : nullptr); !st) {
    return writeStoreError(w, st.error());
  }
  metrics->heartbeats.fetch_add(1);
  std::string body;
  base::json::Writer reply(body);
  reply.BeginObject().Key("status").String("ok");
  if (signing) {
    base::Time now = base::Now();
    license::ProductConfigPtr pool;
    // If the lease's product is no longer loaded, pool stays null and leaseToken receives nullptr.
    if (license::ProductMapPtr current = products()) {
      if (auto it = current->find(facts.Product); it != current->end()) pool = it->second;
    }
    auto token = leaseToken(*Verification, facts, req.pid, pool.get(), req.nonce, now.wall,
                            Store->LeaseTTL());
    if (!token) return writeError(w, 500, "failed to sign lease token");
    reply.Key("lease_token").String(*token);
  }
  reply.EndObject();
  writeJSON(w, 200, std::move(body));
}

void Server::handleCheckin(const http::Request& r, http::Response& w) {
  leaseRequest req;
  // Checkin never reads a nonce, whether or not grants are signed.
  if (!decodeLeaseRequest(r, req, false)) return writeError(w, 400, kInvalidBody);
  if (auto fault = leaseRequestFault(req)) return writeError(w, fault->first, fault->second);
  // Both the lease ID and the pid go to Remove, and any store error is turned into the reply by
  // writeStoreError.
  if (auto st = Store->Remove(req.lease_id, req.pid); !st) {
    return writeStoreError(w, st.error());
  }
  metrics->checkins.fetch_add(1);
  Logger.Info("checkin", {{"lease_id", req.lease_id}, {"pid", req.pid}});
  std::string body;
  // The counter and log line come before the reply, and only after Remove succeeds.
  base::json::Writer(body).BeginObject().Key("status").String("released").EndObject();
  writeJSON(w, 200, std::move(body));
}

}  // namespace api
