// HTTP/1.1 server on Asio: one io_context per I/O thread, keep-alive,
// asynchronous accept and I/O, optional TLS from PEM files, graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/message.hpp"

namespace http {

// Whether this build can serve HTTPS. The Windows build has no TLS library.
inline constexpr bool kTLSAvailable = CALVORENT_TLS != 0;
inline constexpr std::string_view kNoTLSText =
    "HTTPS is not available in the Windows build of this program";

struct ServerOptions {
  std::string addr;      // "host:port", ":port" for every interface
  std::string certFile;  // both set: HTTPS
  std::string keyFile;
  std::size_t maxBodyBytes = kMaxBodyBytes;
  // Threads that run the connections' asynchronous I/O; 0 means one per core.
  int threads = 0;
  // Handlers may block (a lease change waits for its lease-file write), so they run on a
  // separate pool of `handlerThreads` threads (0: four per core, at least eight) and a
  // waiting handler never holds up the I/O of other connections. More pool threads let
  // more changes share one write (measured in docs/performance-notes.md). Requests for
  // which `runsInline` answers true never block and skip the hand-off to the pool: they
  // run on the I/O thread that read them.
  int handlerThreads = 0;
  std::function<bool(const Request&)> runsInline;
  // Safety limits against clients that would exhaust the server; normal clients never
  // meet them. A new connection must send its first byte within firstByteTimeout (a TLS
  // connection must also finish its handshake within requestTimeout); a request, header
  // and body, must arrive within requestTimeout of its first byte; a reply that cannot be
  // written within writeTimeout closes the connection. Idle keep-alive connections wait
  // without limit, but when maxConns connections are open, the one that has waited
  // longest for a request (an idle keep-alive connection or one that has not sent a byte
  // yet) is closed to admit the newcomer; while every connection is busy, the newcomer
  // waits unserved and later ones wait in the listen queue. maxConns 0 means the descriptor limit
  // less a reserve for the lease file, license files and locks. Tests shorten the periods;
  // production keeps them.
  std::chrono::nanoseconds firstByteTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
  std::size_t maxConns = 0;
  // Called once by ListenAndServe when the address is bound and connections are taken,
  // just before it starts serving them (tells a service manager the server is ready).
  std::function<void()> onListening;
};

// Thread safety: Listen, ListenAndServe and Shutdown may be called from different
// threads (ListenAndServe blocks its caller until the end); Port from any thread. The
// handler runs on many threads at once and must be safe for that.
//
// Ownership and lifetime: the Server owns its sockets and threads and a copy of the
// handler; what the handler refers to must outlive the serving, that is stay until
// ListenAndServe has returned (after a failed Shutdown handlers may still be running
// until then). The Server itself must outlive ListenAndServe.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and loads the TLS files without serving yet, so that callers
  // (tests asking for port 0) learn the port before ListenAndServe. Optional.
  base::Status Listen();
  // Listens (unless Listen already did) and serves until Shutdown. Returns no error
  // after a Shutdown, else why serving could not start (address in use, certificate
  // unreadable).
  base::Status ListenAndServe();
  // Stops accepting, lets running requests finish, closes idle keep-alive connections,
  // and gives up after `deadline` with an error (remaining connections are closed).
  // Must not be called from a request handler.
  base::Status Shutdown(std::chrono::nanoseconds deadline);

  // Whether the I/O threads run a task posted to them within `within`: false when they
  // are all stuck (or serving has ended).
  bool Responsive(std::chrono::nanoseconds within);

  // The bound port once listening (0 before); lets tests ask for port 0.
  unsigned short Port() const;

  // How many open connections wait for a request: accepted and silent so far, or kept
  // alive after a reply (a connection counts from the moment its thread, having written
  // the reply, turns to read again, which may be just after the client has that reply).
  // These are the ones closed first at the connection limit. Thread-safe.
  std::size_t IdleConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
