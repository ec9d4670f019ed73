// HTTP/1.1 server: one io_context per I/O thread, one coroutine per connection on one of
// them, handlers on a pool of their own, requests parsed straight into reused Request
// objects, replies written by hand.
#include "http/server.hpp"

#include "base/strings.hpp"

#if CALVORENT_TLS
#include <openssl/ssl.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#if CALVORENT_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "base/local_zone.hpp"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
#if CALVORENT_TLS
namespace ssl = boost::asio::ssl;
#endif
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// Header size accepted before answering 431, as large as common servers allow. Chunk
// extensions and trailers count against the same budget.
constexpr std::uint64_t kMaxHeaderBytes = 1 << 20;
// Header fields (trailers included) accepted before answering 431.
constexpr std::size_t kMaxHeaderFields = 100;
// The read buffer holds at most a whole header and one more read; a line that does not
// end within it (a chunk extension or trailer that never ends) is answered 431.
constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + kReadChunk;
// Request and reply storage up to this size is kept for the next request of a keep-alive
// connection; larger storage goes back after each exchange.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// How long the accept loop waits for a slot when every connection is busy.
constexpr auto kFullPause = std::chrono::milliseconds(20);
// After a reply that closes the connection, unread request data is drained while it keeps
// coming (pauses under kLingerTime), up to kLingerMax and kLingerBytes in all, so the close
// does not reset the reply in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kLingerMax = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 64 << 20;
// Descriptors kept free of connections, so that a flood of clients never stops the lease
// file, license files or lock files from being opened.
constexpr std::size_t kReservedFDs = 64;
#if CALVORENT_TLS
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
#endif

// Raises the soft limit on open descriptors to the hard limit, as many servers do at
// start, and returns how many connections fit under it.
std::size_t connectionLimit() {
#ifdef _WIN32
  // Sockets are no descriptors of a per-process table there.
  return 1 << 16;
#else
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024 - kReservedFDs;
  if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    struct rlimit raised = rl;
    raised.rlim_cur =
        rl.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(rl.rlim_cur, 1 << 20) : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t n = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : rl.rlim_cur;
  return n > 2 * kReservedFDs ? static_cast<std::size_t>(n) - kReservedFDs : kReservedFDs;
#endif
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every '%' must start a two-digit escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The path of a request target, still percent-encoded; false when the target is unusable.
bool targetPath(std::string_view target, std::string& path) {
  if (!target.empty() && target[0] == '/') {
    path.assign(target.substr(0, target.find('?')));
  } else if (target == "*") {
    path.assign(target);
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    path.assign(u->encoded_path());
    // An absolute target without a rooted path ("foo:bar") names no resource of ours: it
    // takes the root, so it meets the same catch-all as any unknown path.
    if (path.empty() || path[0] != '/') path = "/";
  }
  return validEscapes(path);
}

// Parses a request straight into a reused Request: header strings keep their capacity
// from one request to the next, and the body is cut at the limit.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, std::size_t limit) : req_(req), limit_(limit) {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.body.clear();
    req_.bodyTooLarge = false;
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
  }

  bool expectContinue = false;
  int httpVersion = 11;

  // The header took `n` bytes; chunk extensions and trailers get what is left of the
  // header budget.
  void HeaderRead(std::size_t n) { budget_ = kMaxHeaderBytes > n ? kMaxHeaderBytes - n : 0; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodStr, beast::string_view target,
                       int version, error_code& ec) override {
    httpVersion = version;
    req_.method.assign(methodStr.data(), methodStr.size());
    req_.target.assign(target.data(), target.size());
    if (!targetPath(req_.target, req_.path)) ec = bhttp::error::bad_target;
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field name, beast::string_view nameStr, beast::string_view value,
                     error_code& ec) override {
    if (count_ >= kMaxHeaderFields || (inTrailer_ && !spend(nameStr.size() + value.size() + 4))) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Only a plain "chunked" is understood; any other coding (or a list ending in chunked)
    // would leave the body's end in doubt.
    if (name == bhttp::field::transfer_encoding &&
        (sawTransferEncoding_ || !base::EqualFold({value.data(), value.size()}, "chunked"))) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (name == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
    if (count_ < req_.headers.size()) {
      req_.headers[count_].first.assign(nameStr.data(), nameStr.size());
      req_.headers[count_].second.assign(value.data(), value.size());
    } else {
      req_.headers.emplace_back(std::string(nameStr), std::string(value));
    }
    ++count_;
    if (name == bhttp::field::expect &&
        base::EqualFold({value.data(), value.size()}, "100-continue")) {
      expectContinue = true;
    }
  }

  void on_header_impl(error_code&) override {
    req_.headers.resize(count_);
    inTrailer_ = true;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) {
      if (*length > limit_) overLimit_ = true;
      req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, limit_)));
    }
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view ext, error_code& ec) override {
    if (!spend(ext.size())) ec = bhttp::error::header_limit;
  }

  bool spend(std::size_t n) {
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t append(beast::string_view body, error_code& ec) {
    std::size_t room = limit_ - req_.body.size();
    if (body.size() > room) {
      req_.body.append(body.data(), room);
      req_.bodyTooLarge = true;
      ec = bhttp::error::body_limit;
      return room;
    }
    req_.body.append(body.data(), body.size());
    if (overLimit_ && req_.body.size() == limit_) {
      // The declared length goes past the limit: stop here rather than read on.
      req_.bodyTooLarge = true;
      ec = bhttp::error::body_limit;
    }
    return body.size();
  }

  Request& req_;
  std::size_t limit_;
  std::size_t count_ = 0;
  bool overLimit_ = false;
  bool inTrailer_ = false;
  bool sawTransferEncoding_ = false;
  std::size_t budget_ = kMaxHeaderBytes;
};

// "Tue, 15 Dec 2026 12:14:01 GMT", formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cached = -1;
  thread_local char buf[32];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    base::utcBrokenDown(now, tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached = now;
  }
  return {buf, len};
}

void appendUint(std::string& out, std::uint64_t v) {
  char tmp[24];
  char* p = tmp + sizeof tmp;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(tmp + sizeof tmp - p));
}

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// Status line and headers; Date and Content-Length are the server's.
void buildHead(std::string& out, const Response& r, bool keepAlive, bool http10) {
  out.clear();
  out += "HTTP/1.1 ";
  appendUint(out, static_cast<std::uint64_t>(r.status));
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Date") ||
        base::EqualFold(k, "Connection") || base::EqualFold(k, "Transfer-Encoding")) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  bool nosniff = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
    return base::EqualFold(h.first, "X-Content-Type-Options");
  });
  if (!nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  if (bodyAllowed(r.status)) {
    out += "Content-Length: ";
    appendUint(out, r.BodySize());
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

bool isProtocolError(const error_code& ec) {
  return &ec.category() == &make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more;
}

std::int64_t steadyNow() {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

struct ConnBase : std::enable_shared_from_this<ConnBase> {
  explicit ConnBase(asio::any_io_executor e) : ex(std::move(e)), deadline(ex) {}
  virtual ~ConnBase() = default;
  virtual tcp::socket& lowest() = 0;
  void closeNow() {
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }
  // Closes the connection unless disarmed within `d` (on its I/O thread only). Arming only
  // moves the deadline: the connection's one timer, when it fires, closes the connection if
  // the deadline has passed and otherwise waits for the later one, and it is restarted only
  // for a deadline earlier than its own. So a request costs no timer operations of its
  // own. A wait that ran out just as it was disarmed finds no deadline and leaves the
  // connection alone.
  void arm(std::chrono::nanoseconds d) {
    deadlineAt = std::chrono::steady_clock::now() + d;
    if (!timerSet || deadlineAt < timerAt) startTimer();
  }
  void disarm() { deadlineAt = kNoDeadline; }
  // At the connection's end: the timer lets go of the connection at once.
  void stopTimer() {
    disarm();
    ++deadlineGen;
    timerSet = false;
    deadline.cancel();
  }
  bool idle() const { return idleSince.load(std::memory_order_relaxed) != 0; }
  // Ends a connection that waits for a request (on its I/O thread only), to make room for a
  // newcomer or at shutdown. Its pending read is cancelled rather than the socket closed: a read
  // that has already taken the first bytes of a request from the socket, its completion
  // not run yet, is past cancelling and brings them, and that request is answered as
  // usual; a read that ends with nothing closes the connection. Closing at once would
  // drop such a request unanswered after the handler had run.
  void endIfIdle() {
    if (!idle()) return;
    error_code ec;
    lowest().cancel(ec);
    if (ec) closeNow();
  }

  // The connection's I/O context, run by one thread: all its socket work happens there, in
  // order, with no strand.
  asio::any_io_executor ex;
  static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  asio::steady_timer deadline;
  std::chrono::steady_clock::time_point deadlineAt = kNoDeadline;  // when to close
  std::chrono::steady_clock::time_point timerAt;                   // when the pending wait ends
  bool timerSet = false;                                           // a wait is pending
  std::uint64_t deadlineGen = 0;                                   // of the wait that counts

 private:
  void startTimer() {
    timerAt = deadlineAt;
    timerSet = true;
    std::uint64_t gen = ++deadlineGen;
    deadline.expires_at(timerAt);
    deadline.async_wait([self = shared_from_this(), gen](error_code e) {
      if (gen != self->deadlineGen) return;  // replaced by a wait for an earlier deadline
      self->timerSet = false;
      if (e || self->deadlineAt == kNoDeadline) return;
      if (std::chrono::steady_clock::now() >= self->deadlineAt) {
        self->closeNow();
      } else {
        self->startTimer();
      }
    });
  }

 public:
  // When the connection began to wait for the first byte of a request (its accept for a
  // new one), in steady-clock nanoseconds; 0 while a request is being served. Written on
  // the connection's I/O thread, read by the accept loop to find the connection idle longest.
  std::atomic<std::int64_t> idleSince{steadyNow()};
};

template <class Stream>
struct Conn final : ConnBase {
  template <class... A>
  Conn(asio::any_io_executor e, A&&... a) : ConnBase(std::move(e)), stream(std::forward<A>(a)...) {}
  tcp::socket& lowest() override { return beast::get_lowest_layer(stream); }
  Stream stream;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  ServerOptions opts;
  Handler handler;
  // One I/O context per I/O thread (a context run by one thread needs no strand and takes
  // the scheduler's single-thread path). `ioc` holds the listening socket and is run by the
  // thread that calls ListenAndServe; `extra` are the other threads' contexts, made when
  // serving begins (under `mu`) and kept until the server ends. New connections go to them
  // in turn, `ioc` included, and stay on theirs from accept to close.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> extra;
  std::size_t nextContext = 0;                     // on acceptStrand
  std::unique_ptr<asio::thread_pool> handlerPool;  // while serving
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{ioc};
#if CALVORENT_TLS
  std::unique_ptr<ssl::context> tls;
#endif
  std::atomic<unsigned short> port{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool acceptActive = false;
  std::size_t maxConns = 0;
  std::unordered_set<std::shared_ptr<ConnBase>> conns;
  // Connections ended so far, and the accept loop's wait for the next one (both on
  // acceptStrand).
  std::uint64_t ended = 0;
  asio::steady_timer slotFreed{acceptStrand};

  base::Status listenLocked();
  base::Status loadTLS();
  asio::awaitable<void> acceptLoop();
  template <class Stream>
  asio::awaitable<void> serveConn(std::shared_ptr<Conn<Stream>> c);
  void runHandler(const Request& req, Response& resp);
  // Runs the handler for `req` on the handler pool and resumes the calling coroutine on
  // its own executor when it is done; the pending resumption counts as work of the
  // io_context, so serving does not end under a running handler.
  template <class Token>
  auto runOnPool(const Request& req, Response& resp, Token&& token);
  template <class Stream>
  asio::awaitable<void> lingeringClose(std::shared_ptr<Conn<Stream>> c);

  bool full() {
    std::lock_guard lock(mu);
    return conns.size() >= maxConns;
  }
  void track(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns.insert(c);
  }
  void untrack(const std::shared_ptr<ConnBase>& c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    cv.notify_all();
    asio::post(acceptStrand, [self = shared_from_this()] {
      ++self->ended;
      self->slotFreed.cancel();
    });
  }
  // Ends the connection that has waited longest for a request, if any waits and it has
  // not just received one (then the accept loop tries again).
  void evictLongestIdle() {
    std::shared_ptr<ConnBase> victim;
    std::int64_t oldest = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& c : conns) {
        std::int64_t since = c->idleSince.load(std::memory_order_relaxed);
        if (since != 0 && (victim == nullptr || since < oldest)) {
          victim = c;
          oldest = since;
        }
      }
    }
    if (victim == nullptr) return;
    asio::post(victim->ex, [victim] { victim->endIfIdle(); });
  }
};

base::Status Server::Impl::listenLocked() {
  const std::string& addr = opts.addr;
  auto fail = [&](std::string_view what) {
    return base::Fail("listen tcp " + addr + ": " + std::string(what));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Fail("listen tcp: address " + addr + ": too many colons in address");
  }
  unsigned long portNum = 0;
  bool portOK =
      !portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (portOK) portNum = std::stoul(portText);
  if (!portOK || portNum > 65535) {
    return base::Fail("listen tcp: address " + portText + ": invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(portNum));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(portNum));
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(portNum));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, portText, tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return base::Fail("listen tcp: lookup " + host + ": no such host");
      }
      // IPv4 first, as most listeners expect for names such as localhost.
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (!r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
  }

  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    ec = {};
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: the wildcard falls back to IPv4.
      if (host.empty() && i + 1 < candidates.size()) continue;
      return fail("socket: " + base::LowerFirst(ec.message()));
    }
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let a second socket bind a port that is in use;
    // exclusive use is the form that keeps the port ours.
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                        ec);
#else
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
    acceptor.bind(ep, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      if (host.empty() && i + 1 < candidates.size() &&
          ec == asio::error::address_family_not_supported) {
        continue;
      }
      return fail("bind: " + base::LowerFirst(ec.message()));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return fail("listen: " + base::LowerFirst(ec.message()));
    }
    break;
  }
  if (!acceptor.is_open()) return fail("no usable address");

  if (!opts.certFile.empty() && !opts.keyFile.empty()) {
    auto st = loadTLS();
    if (!st) {
      error_code ignored;
      acceptor.close(ignored);
      return st;
    }
  }
  port = acceptor.local_endpoint(ec).port();
  maxConns = opts.maxConns > 0 ? opts.maxConns : connectionLimit();
  listening = true;
  return {};
}

#if CALVORENT_TLS
base::Status Server::Impl::loadTLS() {
  for (const std::string* path : {&opts.certFile, &opts.keyFile}) {
    std::FILE* f = std::fopen(path->c_str(), "rb");
    if (f == nullptr) return base::Fail(base::ErrnoError("open", *path, errno));
    std::fclose(f);
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  // TLS 1.2 only with forward secrecy and authenticated encryption: no RSA key exchange,
  // no CBC. TLS 1.3 keeps the library's suites, which all are.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTLS12Ciphers) != 1) {
    return base::Fail("tls: no usable cipher suites");
  }
  error_code ec;
  ctx->use_certificate_chain_file(opts.certFile, ec);
  if (ec) {
    return base::Fail("tls: failed to load certificate " + opts.certFile + ": " + ec.message());
  }
  ctx->use_private_key_file(opts.keyFile, ssl::context::pem, ec);
  if (ec) {
    return base::Fail("tls: failed to load private key " + opts.keyFile + ": " + ec.message());
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Fail("tls: private key does not match public key");
  }
  tls = std::move(ctx);
  return {};
}
#else
// A build without a TLS library cannot serve HTTPS; the serve command refuses the TLS
// flags before it gets here, this keeps any other caller from getting plain HTTP.
base::Status Server::Impl::loadTLS() {
  return base::Fail("tls: " + std::string(kNoTLSText));
}
#endif

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  auto backoff = std::chrono::milliseconds(0);
  while (!shuttingDown) {
    std::size_t k = nextContext++ % (extra.size() + 1);
    asio::any_io_executor connEx = k == 0 ? ioc.get_executor() : extra[k - 1]->get_executor();
    auto [ec, sock] = co_await acceptor.async_accept(connEx, kTok);
    if (ec) {
      if (shuttingDown || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors or similar: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(kTok);
      continue;
    }
    // At the connection limit the newcomer, accepted but not served yet, waits for a slot:
    // the connection idle longest is closed to make one; while all are busy it waits, and
    // later newcomers wait in the listen queue. (Taking the newcomer first, rather than
    // waiting for the listening socket to become readable, works the same on every
    // platform: Windows cannot wait for readability on a listening socket.)
    while (full() && !shuttingDown) {
      std::uint64_t seen = ended;
      evictLongestIdle();
      if (ended == seen && full()) {
        slotFreed.expires_after(kFullPause);
        co_await slotFreed.async_wait(kTok);
      }
    }
    if (shuttingDown) break;
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
#if CALVORENT_TLS
    if (tls) {
      using Stream = ssl::stream<tcp::socket>;
      auto c = std::make_shared<Conn<Stream>>(connEx, std::move(sock), *tls);
      track(c);
      asio::co_spawn(connEx, serveConn(c), asio::detached);
      continue;
    }
#endif
    auto c = std::make_shared<Conn<tcp::socket>>(connEx, std::move(sock));
    track(c);
    asio::co_spawn(connEx, serveConn(c), asio::detached);
  }
  error_code ignored;
  acceptor.close(ignored);
  {
    std::lock_guard lock(mu);
    acceptActive = false;
  }
  cv.notify_all();
}

namespace {

// Gives back storage a large request or reply left behind, keeping small buffers for the
// next request of the connection.
void releaseLarge(std::string& s) {
  if (s.capacity() > kKeptCapacity) std::string().swap(s);
}

void releaseLarge(Request& req, Response& resp, std::string& head, beast::flat_buffer& buf) {
  releaseLarge(req.target);
  releaseLarge(req.path);
  releaseLarge(req.body);
  std::size_t headerBytes = 0;
  for (const auto& [k, v] : req.headers)
    headerBytes += k.capacity() + v.capacity();
  if (headerBytes > kKeptCapacity) Headers().swap(req.headers);
  releaseLarge(resp.body);
  for (auto& [k, v] : resp.headers) {
    releaseLarge(k);
    releaseLarge(v);
  }
  releaseLarge(head);
  if (buf.capacity() > kKeptCapacity) buf.shrink_to_fit();
}

}  // namespace

template <class Token>
auto Server::Impl::runOnPool(const Request& req, Response& resp, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [this, &req, &resp](auto done) {
        auto home = asio::prefer(asio::get_associated_executor(done),
                                 asio::execution::outstanding_work.tracked);
        asio::post(*handlerPool,
                   [this, &req, &resp, done = std::move(done), home = std::move(home)]() mutable {
                     runHandler(req, resp);
                     asio::post(home, std::move(done));
                   });
      },
      token);
}

template <class Stream>
asio::awaitable<void> Server::Impl::serveConn(std::shared_ptr<Conn<Stream>> c) {
  auto self = shared_from_this();
  bool graceful = false;
  try {
    bool ready = true;
#if CALVORENT_TLS
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // A client that trickles its handshake to hold the connection is cut off.
      c->arm(opts.requestTimeout);
      auto [ec] = co_await c->stream.async_handshake(ssl::stream_base::server, kTok);
      c->disarm();
      ready = !ec;
    }
#endif
    beast::flat_buffer buf(kMaxReadBuffer);
    Request req;
    Response resp;
    std::string head;
    std::vector<asio::const_buffer> out;
    bool first = true;
    while (ready && !shuttingDown) {
      if (buf.size() == 0) {
        // A new connection waits for its first byte since its accept, and only so long;
        // an idle keep-alive connection waits without limit.
        if (first) {
          c->arm(opts.firstByteTimeout);
        } else {
          c->idleSince.store(steadyNow(), std::memory_order_relaxed);
        }
        auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(kReadChunk), kTok);
        if (first) c->disarm();
        // Cancelled by endIfIdle: the connection ends unless the read brought bytes (an
        // I/O completion port may report the cancel beside data that had already come).
        if (ec && (n == 0 || ec != asio::error::operation_aborted)) break;
        buf.commit(n);
      }
      c->idleSince.store(0, std::memory_order_relaxed);
      first = false;
      req.secure = !std::is_same_v<Stream, tcp::socket>;
      RequestParser p(req, opts.maxBodyBytes);
      // The whole request, header and body, must arrive within requestTimeout of its
      // first byte: a client that trickles bytes to hold the connection is cut off.
      c->arm(opts.requestTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, buf, p, kTok);
      if (!ec) p.HeaderRead(n);
      if (!ec && p.expectContinue && !p.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(kContinue), kTok);
        if (wec) break;
      }
      if (!ec && !p.is_done()) {
        auto [rec, rn] = co_await bhttp::async_read(c->stream, buf, p, kTok);
        ec = rec;
        if (ec == bhttp::error::body_limit && req.bodyTooLarge) ec = {};
      }
      c->disarm();
      if (ec) {
        if (isProtocolError(ec)) {
          // A header, chunk extension or trailer past its budget gets 431, and so does a
          // line that overflows the read buffer; every other fault 400.
          bool tooLarge = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
          std::string_view reply =
              tooLarge
                  ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: "
                    "35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
                  : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                    "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: "
                    "15\r\nConnection: close\r\n\r\n400 Bad Request";
          c->arm(opts.writeTimeout);
          co_await asio::async_write(c->stream, asio::buffer(reply), kTok);
          c->disarm();
          graceful = true;
        }
        break;
      }

      if (opts.runsInline && opts.runsInline(req)) {
        runHandler(req, resp);
      } else {
        co_await runOnPool(req, resp, asio::use_awaitable);
      }
      bool keepAlive = p.keep_alive() && !req.bodyTooLarge && !shuttingDown;
      buildHead(head, resp, keepAlive, p.httpVersion == 10);
      bool withBody = req.method != "HEAD" && bodyAllowed(resp.status);
      // A client that does not read its reply holds the reply's memory: only so long.
      c->arm(opts.writeTimeout);
      error_code wec;
      if (withBody && !resp.pieces.empty()) {
        // A shared body goes out from its pieces, as many as a write takes at once.
        out.clear();
        out.push_back(asio::buffer(head));
        if (!resp.body.empty()) out.push_back(asio::buffer(resp.body));
        for (const auto& piece : resp.pieces)
          if (!piece->empty()) out.push_back(asio::buffer(*piece));
        std::tie(wec, std::ignore) = co_await asio::async_write(c->stream, out, kTok);
      } else {
        std::array<asio::const_buffer, 2> one{
            asio::buffer(head), withBody ? asio::buffer(resp.body) : asio::const_buffer()};
        std::tie(wec, std::ignore) = co_await asio::async_write(c->stream, one, kTok);
      }
      c->disarm();
      resp.pieces.clear();
      if (wec) break;
      if (!keepAlive) {
        // Unread request data would make the close reset the connection: drain it first.
        graceful = req.bodyTooLarge || buf.size() > 0;
        break;
      }
      releaseLarge(req, resp, head, buf);
    }
    if (graceful) co_await lingeringClose(c);
  } catch (const std::exception&) {
  }
  c->stopTimer();
  c->closeNow();
  untrack(c);
}

void Server::Impl::runHandler(const Request& req, Response& resp) {
  resp.status = 200;
  resp.headers.clear();
  resp.body.clear();
  resp.pieces.clear();
  try {
    handler(req, resp);
  } catch (const std::exception&) {
    resp.status = 500;
    resp.headers.clear();
    resp.pieces.clear();
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.body = "Internal Server Error\n";
  }
}

// Half-closes, then reads and drops what the client still sends (an over-limit body it
// is still writing) until it pauses or gives up, so that closing with unread data does not
// reset the connection before the client has read the reply.
template <class Stream>
asio::awaitable<void> Server::Impl::lingeringClose(std::shared_ptr<Conn<Stream>> c) {
  error_code ec;
  c->lowest().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto hardStop = std::chrono::steady_clock::now() + kLingerMax;
  asio::steady_timer timer(c->ex);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto now = std::chrono::steady_clock::now();
    if (now >= hardStop) break;
    timer.expires_at(std::min(now + kLingerTime, hardStop));
    timer.async_wait([c](error_code e) {
      if (!e) c->closeNow();
    });
    auto [rec, n] = co_await c->lowest().async_read_some(asio::buffer(scratch), kTok);
    if (rec) break;
    total += n;
  }
  timer.cancel();
}

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  impl_->handler = std::move(handler);
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mu);
    error_code ignored;
    if (!impl_->acceptActive) impl_->acceptor.close(ignored);
  }
  // A Shutdown that came before serving began left its handlers queued, each holding the
  // server's state; run them now (nothing else runs the context any more) so it is freed.
  impl_->ioc.restart();
  impl_->ioc.poll();
  for (auto& ctx : impl_->extra) {
    ctx->restart();
    ctx->poll();
  }
}

base::Status Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return {};
  return impl_->listenLocked();
}

base::Status Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown) return {};
    if (!s.listening) {
      auto st = s.listenLocked();
      if (!st) return st;
    }
    s.acceptActive = true;
  }
  int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  int handlerThreads = s.opts.handlerThreads > 0 ? s.opts.handlerThreads : std::max(8, 4 * cores);
  s.handlerPool = std::make_unique<asio::thread_pool>(handlerThreads);
  int n = s.opts.threads > 0 ? s.opts.threads : cores;
  // The other threads' contexts wait for connections until serving ends.
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  {
    std::lock_guard lock(s.mu);
    for (int i = 1; i < n; ++i) {
      s.extra.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*s.extra.back()));
    }
  }
  asio::co_spawn(s.acceptStrand, s.acceptLoop(), asio::detached);
  if (s.opts.onListening) s.opts.onListening();
  std::vector<std::thread> pool;
  for (auto& ctx : s.extra)
    pool.emplace_back([c = ctx.get()] { c->run(); });
  s.ioc.run();
  // The listening context ends once accepting has ended and its own connections have;
  // the others end with the last of theirs.
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.acceptActive && s.conns.empty(); });
  }
  guards.clear();
  for (auto& t : pool)
    t.join();
  // Every connection has ended, so no handler is left on the pool.
  s.handlerPool->join();
  return {};
}

base::Status Server::Shutdown(std::chrono::nanoseconds deadline) {
  auto self = impl_;
  Impl& s = *self;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<ConnBase>> snapshot;
  {
    std::lock_guard lock(s.mu);
    s.shuttingDown = true;
    snapshot.assign(s.conns.begin(), s.conns.end());
  }
  asio::post(s.acceptStrand, [self] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
  // Idle keep-alive connections close now; busy ones, and those whose request has just
  // arrived, close after their reply.
  for (auto& c : snapshot) {
    asio::post(c->ex, [c] { c->endIfIdle(); });
  }
  std::unique_lock lock(s.mu);
  bool done = s.cv.wait_until(lock, until, [&] { return !s.acceptActive && s.conns.empty(); });
  if (done) return {};
  for (auto& c : s.conns) {
    asio::post(c->ex, [c] { c->closeNow(); });
  }
  return base::Fail("context deadline exceeded");
}

bool Server::Responsive(std::chrono::nanoseconds within) {
  std::vector<asio::io_context*> contexts{&impl_->ioc};
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& c : impl_->extra)
      contexts.push_back(c.get());
  }
  // Every I/O thread must answer: one that is stuck holds up its connections.
  struct Answers {
    std::atomic<std::size_t> left;
    std::promise<void> all;
  };
  auto answers = std::make_shared<Answers>();
  answers->left = contexts.size();
  auto future = answers->all.get_future();
  for (auto* ctx : contexts) {
    asio::post(*ctx, [answers] {
      if (answers->left.fetch_sub(1) == 1) answers->all.set_value();
    });
  }
  return future.wait_for(within) == std::future_status::ready;
}

unsigned short Server::Port() const {
  return impl_->port;
}

std::size_t Server::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->conns)
    n += c->idle() ? 1 : 0;
  return n;
}

}  // namespace http
