// The C ABI of the client library over client::Session: handles, status codes, the
// calling thread's last error text. No exception leaves these functions.
#include "calvorent/client.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "client/session.hpp"
#include "client/version.hpp"

// Opaque C handle wrapping a client::Options, filled by the setters and read by
// calvorent_session_new.
struct calvorent_options {
  client::Options opts;
};

// Opaque C session handle. The unique_ptr owns the Session, so deleting the handle destroys the
// Session.
struct calvorent_session {
  std::unique_ptr<client::Session> session;
};

namespace {

// Kept per thread, so each thread reads the error of its own last call. calvorent_last_error
// returns a pointer into it, valid until that thread's next call sets or clears it.
thread_local std::string gLastError;

// Records the text and returns st. The try keeps any throw from the assignment inside this
// function, leaving the text empty instead.
calvorent_status fail(calvorent_status st, std::string text) {
  try {
    gLastError = std::move(text);
  } catch (...) {
    gLastError.clear();
  }
  return st;
}

// Converts the client status by a plain cast, so client::Status and calvorent_status must keep the
// same numbering.
calvorent_status fail(const client::Failure& f) {
  return fail(static_cast<calvorent_status>(f.status), f.text);
}

// Each successful call clears the thread's error text, so calvorent_last_error then returns an
// empty string.
calvorent_status ok() {
  gLastError.clear();
  return CALVORENT_OK;
}

calvorent_status nullArg(const char* what) {
  return fail(CALVORENT_E_INVALID_ARGUMENT, std::string(what) + " is null");
}

// Runs `fn`, turning any exception into a status.
template <class Fn>
calvorent_status guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return fail(CALVORENT_E_INTERNAL, "out of memory");
  } catch (const std::exception& e) {
    return fail(CALVORENT_E_INTERNAL, e.what());
  } catch (...) {
    return fail(CALVORENT_E_INTERNAL, "unexpected failure");
  }
}

// Shared by the text setters. Checks both pointers, then assigns value to the Options member named
// by field, e.g. &client::Options::product.
calvorent_status setText(calvorent_options* o, const char* value, const char* what,
                         std::string client::Options::*field) {
  if (!o) return nullArg("options");
  if (!value) return nullArg(what);
  return guarded([&] {
    o->opts.*field = value;
    return ok();
  });
}

// Copies value plus a terminating NUL into buf. When needed is given it is set before any check,
// so a caller can pass a null buf to learn the size. E.g. "abc" needs 4 bytes; size 3 fails with
// BUFFER_TOO_SMALL and buf is left untouched.
calvorent_status copyOut(const std::string& value, char* buf, size_t size, size_t* needed) {
  if (needed) *needed = value.size() + 1;
  if (!buf || size < value.size() + 1) {
    return fail(CALVORENT_E_BUFFER_TOO_SMALL,
                "the value needs " + std::to_string(value.size() + 1) + " bytes");
  }
  std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  return ok();
}

// Checks the handle, then runs fn on its Session inside guarded, so exceptions become
// CALVORENT_E_INTERNAL.
template <class Fn>
calvorent_status withSession(calvorent_session* s, Fn&& fn) {
  if (!s) return nullArg("session");
  return guarded([&] { return fn(*s->session); });
}

// Copies one text field of a Session snapshot, chosen by pick, into the caller's buffer under
// copyOut's size rules.
template <class Fn>
calvorent_status readText(calvorent_session* s, char* buf, size_t size, size_t* needed, Fn&& pick) {
  return withSession(
      s, [&](client::Session& se) { return copyOut(pick(se.Read()), buf, size, needed); });
}

}  // namespace

// The C functions take the parameter names of the public header.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {

const char* calvorent_last_error(void) {
  return gLastError.c_str();
}

// The names are indexed by the enum value, so their order must follow the calvorent_status
// enumerators; out-of-range values give "unknown".
const char* calvorent_status_name(calvorent_status status) {
  static const char* const names[] = {
      "ok",          "invalid_argument", "bad_url",  "unknown_product",  "no_seats",
      "expired",     "unauthorized",     "protocol", "too_large",        "timeout",
      "unreachable", "not_verified",     "state",    "buffer_too_small", "internal"};
  auto i = static_cast<size_t>(status);
  return i < std::size(names) ? names[i] : "unknown";
}

const char* calvorent_state_name(calvorent_state state) {
  // Same indexing rule for calvorent_state.
  static const char* const names[] = {"idle", "pending", "granted", "lost", "denied"};
  auto i = static_cast<size_t>(state);
  return i < std::size(names) ? names[i] : "unknown";
}

const char* calvorent_event_name(calvorent_event event) {
  // Same indexing rule for calvorent_event.
  static const char* const names[] = {"granted", "lost", "regained", "server_changed", "denied"};
  auto i = static_cast<size_t>(event);
  return i < std::size(names) ? names[i] : "unknown";
}

const char* calvorent_version(void) {
  return client::kVersion;
}

// *out is set to null first, so a failed call leaves no stale pointer.
calvorent_status calvorent_options_new(calvorent_options** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  return guarded([&] {
    *out = new calvorent_options();
    return ok();
  });
}

// delete of a null pointer does nothing, so freeing a null handle is allowed.
void calvorent_options_free(calvorent_options* options) {
  delete options;
}

calvorent_status calvorent_options_add_server(calvorent_options* options, const char* url) {
  if (!options) return nullArg("options");
  if (!url) return nullArg("url");
  return guarded([&] {
    // The URL is parsed here, so a bad one fails now with BAD_URL. Servers keep the order they
    // were added in, which is the order checkout tries them.
    auto parsed = client::ParseServerURL(url);
    if (!parsed) return fail(CALVORENT_E_BAD_URL, parsed.error());
    options->opts.servers.push_back(std::move(*parsed));
    return ok();
  });
}

calvorent_status calvorent_options_set_product(calvorent_options* options, const char* product) {
  return setText(options, product, "product", &client::Options::product);
}

calvorent_status calvorent_options_set_user(calvorent_options* options, const char* user) {
  return setText(options, user, "user", &client::Options::user);
}

calvorent_status calvorent_options_set_machine_id(calvorent_options* options,
                                                  const char* machine_id) {
  return setText(options, machine_id, "machine_id", &client::Options::machineID);
}

calvorent_status calvorent_options_set_vendor_key_pem(calvorent_options* options, const char* pem) {
  return setText(options, pem, "pem", &client::Options::vendorKeyPEM);
}

calvorent_status calvorent_options_set_vendor_key_file(calvorent_options* options,
                                                       const char* path) {
  if (!options) return nullArg("options");
  if (!path) return nullArg("path");
  return guarded([&] {
    // The whole file is read in binary and stored as the PEM text. Its content is only checked
    // when a session is created, in Session::Create.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return fail(CALVORENT_E_INVALID_ARGUMENT,
                  std::string("cannot read vendor key file \"") + path + "\"");
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    options->opts.vendorKeyPEM = ss.str();
    return ok();
  });
}

calvorent_status calvorent_options_set_ca_file(calvorent_options* options, const char* path) {
  if (!options) return nullArg("options");
  if (!path) return nullArg("path");
  return guarded([&] {
    // Only the path is stored; the file is not opened here.
    options->opts.transport.caFile = path;
    return ok();
  });
}

calvorent_status calvorent_options_set_connect_timeout_ms(calvorent_options* options, int64_t ms) {
  if (!options) return nullArg("options");
  // Zero and negative timeouts are refused.
  if (ms <= 0) return fail(CALVORENT_E_INVALID_ARGUMENT, "the connect timeout must be positive");
  options->opts.transport.connectTimeout = std::chrono::milliseconds(ms);
  return ok();
}

calvorent_status calvorent_options_set_request_timeout_ms(calvorent_options* options, int64_t ms) {
  if (!options) return nullArg("options");
  if (ms <= 0) return fail(CALVORENT_E_INVALID_ARGUMENT, "the request timeout must be positive");
  options->opts.transport.requestTimeout = std::chrono::milliseconds(ms);
  return ok();
}

calvorent_status calvorent_options_set_offline_grace_ms(calvorent_options* options, int64_t ms) {
  if (!options) return nullArg("options");
  // -1 makes the grace two and a half heartbeat intervals (see Session::graceFor), 0 gives no
  // grace, and positive values are used as given.
  if (ms < -1) return fail(CALVORENT_E_INVALID_ARGUMENT, "the grace must be -1, 0 or positive");
  options->opts.grace = std::chrono::milliseconds(ms);
  return ok();
}

calvorent_status calvorent_options_set_retry_ms(calvorent_options* options, int64_t first_ms,
                                                int64_t max_ms) {
  if (!options) return nullArg("options");
  // E.g. first 500 with max 250 is refused, while first 500 with max 500 gives a constant wait.
  // Waits double from first up to max.
  if (first_ms <= 0 || max_ms < first_ms) {
    return fail(CALVORENT_E_INVALID_ARGUMENT,
                "the first retry wait must be positive and at most the largest");
  }
  options->opts.retryFirst = std::chrono::milliseconds(first_ms);
  options->opts.retryMax = std::chrono::milliseconds(max_ms);
  return ok();
}

// The handle is allocated before the Session so the callback wrapper can capture its address and
// pass the handle back to the program with each event.
calvorent_status calvorent_session_new(const calvorent_options* options,
                                       calvorent_callback callback, void* user_data,
                                       calvorent_session** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  if (!options) return nullArg("options");
  return guarded([&] {
    auto handle = std::make_unique<calvorent_session>();
    client::EventFn fn;
    if (callback) {
      calvorent_session* raw = handle.get();
      // The events and statuses are cast by value, so the client and C enums must number alike.
      fn = [callback, user_data, raw](client::Event e, client::Status st) {
        callback(raw, static_cast<calvorent_event>(e), static_cast<calvorent_status>(st),
                 user_data);
      };
    }
    // Create takes its Options by value, so it gets a copy. The options handle can be changed or
    // freed afterwards without affecting this session.
    auto s = client::Session::Create(options->opts, std::move(fn));
    if (!s) return fail(s.error());
    handle->session = std::move(*s);
    *out = handle.release();
    return ok();
  });
}

// Checks in any held lease, then frees the handle; a null handle is a successful no-op. Calling it
// from the session's callback is refused, because tearing the session down joins the thread that
// runs that callback.
calvorent_status calvorent_session_close(calvorent_session* session) {
  if (!session) return ok();
  if (session->session->OnOwnThread()) {
    return fail(CALVORENT_E_STATE, "a session cannot be closed from its own callback");
  }
  calvorent_status st = guarded([&] {
    auto r = session->session->Checkin();
    return r ? ok() : fail(r.error());
  });
  // The checkin's error text is saved across the delete and restored, so the returned status and
  // calvorent_last_error agree.
  std::string keep = gLastError;
  try {
    delete session;
  } catch (...) {
  }
  gLastError = std::move(keep);
  return st;
}

// Blocks until the checkout is granted or denied and the callback has run, or until the timeout. A
// negative timeout is refused by Session::start.
calvorent_status calvorent_checkout(calvorent_session* session, int64_t timeout_ms) {
  return withSession(session, [&](client::Session& s) {
    auto r = s.Checkout(std::chrono::milliseconds(timeout_ms));
    return r ? ok() : fail(r.error());
  });
}

// Returns once the worker thread has started; the outcome arrives through the callback or the
// state getters.
calvorent_status calvorent_checkout_async(calvorent_session* session, int64_t timeout_ms) {
  return withSession(session, [&](client::Session& s) {
    auto r = s.CheckoutAsync(std::chrono::milliseconds(timeout_ms));
    return r ? ok() : fail(r.error());
  });
}

// A session holding no lease checks in successfully without a request.
calvorent_status calvorent_checkin(calvorent_session* session) {
  return withSession(session, [&](client::Session& s) {
    auto r = s.Checkin();
    return r ? ok() : fail(r.error());
  });
}

calvorent_status calvorent_session_state(calvorent_session* session, calvorent_state* out) {
  if (!out) return nullArg("out");
  return withSession(session, [&](client::Session& s) {
    *out = static_cast<calvorent_state>(s.Read().state);
    return ok();
  });
}

// Returns OK even when the reason is a failure: the status goes to *out and its text to
// calvorent_last_error. With no failure the last error is left as it was.
calvorent_status calvorent_session_reason(calvorent_session* session, calvorent_status* out) {
  if (!out) return nullArg("out");
  return withSession(session, [&](client::Session& s) {
    auto snap = s.Read();
    *out = static_cast<calvorent_status>(snap.reason.status);
    if (snap.reason.status != client::Status::Ok) gLastError = snap.reason.text;
    return CALVORENT_OK;
  });
}

// Unix milliseconds; 0 once the grant is lost.
calvorent_status calvorent_session_expiry_ms(calvorent_session* session, int64_t* out) {
  if (!out) return nullArg("out");
  return withSession(session, [&](client::Session& s) {
    *out = s.Read().expiryUnixMs;
    return ok();
  });
}

calvorent_status calvorent_session_lease_id(calvorent_session* session, char* buf, size_t size,
                                            size_t* needed) {
  // The string is empty when no lease is held, since checkin and a new checkout reset the
  // snapshot.
  return readText(session, buf, size, needed, [](const client::Snapshot& s) { return s.leaseID; });
}

calvorent_status calvorent_session_lease_type(calvorent_session* session, char* buf, size_t size,
                                              size_t* needed) {
  return readText(session, buf, size, needed,
                  [](const client::Snapshot& s) { return s.leaseType; });
}

calvorent_status calvorent_session_server(calvorent_session* session, char* buf, size_t size,
                                          size_t* needed) {
  return readText(session, buf, size, needed, [](const client::Snapshot& s) { return s.server; });
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
