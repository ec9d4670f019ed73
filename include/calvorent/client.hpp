// Calvorent client for C++ programs: a header-only layer over the C ABI of client.h.
//
//   calvorent::Options opts;
//   opts.servers = {"http://license-server:8848"};
//   opts.product = "my-product";
//   calvorent::Session session(opts, [](calvorent::Event e, calvorent::Status s) { ... });
//   session.checkout(std::chrono::seconds(10));  // throws calvorent::Error when refused
//   ...                                          // the seat is held
//   // leaving the scope checks in
//
// The event function runs on the library's thread (see client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calvorent/client.h"

namespace calvorent {

using Status = calvorent_status;
using State = calvorent_state;
using Event = calvorent_event;

// A failed call: the status and the library's text.
class Error : public std::runtime_error {
 public:
  Error(Status status, const std::string& text)
      : std::runtime_error(std::string(calvorent_status_name(status)) + ": " + text),
        status_(status) {}
  Status status() const noexcept { return status_; }

 private:
  Status status_;
};

inline void check(Status st) {
  if (st != CALVORENT_OK) throw Error(st, calvorent_last_error());
}

struct Options {
  std::vector<std::string> servers;  // tried in order, then round the list
  std::string product;
  std::string user;        // empty: the OS user
  std::string machine_id;  // empty: this machine's ID
  std::string vendor_key_pem;
  std::string vendor_key_file;
  std::string ca_file;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;
  std::optional<std::chrono::milliseconds> offline_grace;  // unset: the lease's time to live
  std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> retry;
};

using EventFunction = std::function<void(Event, Status)>;

// One lease; checked in when the session is destroyed.
class Session {
 public:
  explicit Session(const Options& o, EventFunction onEvent = {})
      : onEvent_(std::make_unique<EventFunction>(std::move(onEvent))) {
    calvorent_options* raw = nullptr;
    check(calvorent_options_new(&raw));
    std::unique_ptr<calvorent_options, void (*)(calvorent_options*)> opts(raw,
                                                                        calvorent_options_free);
    for (const auto& url : o.servers)
      check(calvorent_options_add_server(opts.get(), url.c_str()));
    check(calvorent_options_set_product(opts.get(), o.product.c_str()));
    if (!o.user.empty()) check(calvorent_options_set_user(opts.get(), o.user.c_str()));
    if (!o.machine_id.empty())
      check(calvorent_options_set_machine_id(opts.get(), o.machine_id.c_str()));
    if (!o.vendor_key_pem.empty())
      check(calvorent_options_set_vendor_key_pem(opts.get(), o.vendor_key_pem.c_str()));
    if (!o.vendor_key_file.empty())
      check(calvorent_options_set_vendor_key_file(opts.get(), o.vendor_key_file.c_str()));
    if (!o.ca_file.empty()) check(calvorent_options_set_ca_file(opts.get(), o.ca_file.c_str()));
    if (o.connect_timeout)
      check(calvorent_options_set_connect_timeout_ms(opts.get(), o.connect_timeout->count()));
    if (o.request_timeout)
      check(calvorent_options_set_request_timeout_ms(opts.get(), o.request_timeout->count()));
    if (o.offline_grace)
      check(calvorent_options_set_offline_grace_ms(opts.get(), o.offline_grace->count()));
    if (o.retry) {
      check(calvorent_options_set_retry_ms(opts.get(), o.retry->first.count(),
                                           o.retry->second.count()));
    }
    check(calvorent_session_new(opts.get(), &Session::trampoline, onEvent_.get(), &session_));
  }

  ~Session() { calvorent_session_close(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits at most `timeout` for the grant; throws Error when refused or timed out.
  void checkout(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    check(calvorent_checkout(session_, timeout.count()));
  }
  // Returns at once; the event function reports granted or denied.
  void checkout_async(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    check(calvorent_checkout_async(session_, timeout.count()));
  }
  void checkin() { check(calvorent_checkin(session_)); }

  State state() const {
    State s = CALVORENT_STATE_IDLE;
    check(calvorent_session_state(session_, &s));
    return s;
  }
  bool granted() const { return state() == CALVORENT_STATE_GRANTED; }
  // What ended the last checkout or lost the lease, and its text.
  std::pair<Status, std::string> reason() const {
    Status r = CALVORENT_OK;
    check(calvorent_session_reason(session_, &r));
    return {r, r == CALVORENT_OK ? std::string() : std::string(calvorent_last_error())};
  }
  std::chrono::system_clock::time_point expiry() const {
    int64_t ms = 0;
    check(calvorent_session_expiry_ms(session_, &ms));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  std::string lease_id() const { return text(calvorent_session_lease_id); }
  std::string lease_type() const { return text(calvorent_session_lease_type); }
  std::string server() const { return text(calvorent_session_server); }

 private:
  using TextFn = calvorent_status (*)(calvorent_session*, char*, size_t, size_t*);

  static void trampoline(calvorent_session*, Event e, Status s, void* user) {
    auto* fn = static_cast<EventFunction*>(user);
    if (*fn) {
      try {
        (*fn)(e, s);
      } catch (...) {
        // An exception must not cross the C ABI into the library's thread.
      }
    }
  }

  std::string text(TextFn fn) const {
    std::string out(64, '\0');
    size_t needed = 0;
    Status st = fn(session_, out.data(), out.size(), &needed);
    if (st == CALVORENT_E_BUFFER_TOO_SMALL) {
      out.assign(needed, '\0');
      st = fn(session_, out.data(), out.size(), &needed);
    }
    check(st);
    out.resize(needed - 1);
    return out;
  }

  std::unique_ptr<EventFunction> onEvent_;
  calvorent_session* session_ = nullptr;
};

}  // namespace calvorent
