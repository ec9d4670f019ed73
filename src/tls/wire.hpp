// The connected socket beneath an HTTP exchange or a TLS connection, as a synchronous
// stream. Without a deadline each call blocks until it is done; with one, each call runs
// the socket's asynchronous operation until it finishes or the deadline passes, and a
// call that overruns closes the socket and fails with boost::asio::error::timed_out.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tls {

using Clock = std::chrono::steady_clock;

// Runs the pending operations of `ioc` until they finish (true) or `deadline` passes
// (false: `close` then ends them, and they finish with their errors).
template <class Close>
bool RunUntil(boost::asio::io_context& ioc, Clock::time_point deadline, Close&& close) {
  ioc.restart();
  ioc.run_until(deadline);
  if (ioc.stopped()) return true;
  close();
  ioc.run();
  return false;
}

// The throwing read_some and write_some of a synchronous stream (Beast's and Asio's
// stream concept names them), from the ones that report through an error_code; a
// stream brings them in with `using`.
// NOLINTBEGIN(readability-identifier-naming)
template <class Derived>
class ThrowingCalls {
 public:
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = static_cast<Derived&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = static_cast<Derived&>(*this).write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};
// NOLINTEND(readability-identifier-naming)

class Wire : public ThrowingCalls<Wire> {
 public:
  // No time limit.
  explicit Wire(boost::asio::ip::tcp::socket& sock) : sock_(sock) {}
  // Every call ends by `deadline`; `ioc` is the socket's io_context, run by no one else.
  Wire(boost::asio::ip::tcp::socket& sock, boost::asio::io_context& ioc, Clock::time_point deadline)
      : sock_(sock), ioc_(&ioc), deadline_(deadline) {}

  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) {
    return read_some(boost::asio::buffer(data, size), ec);
  }
  // Writes all `size` bytes (fewer only with an error).
  std::size_t Write(const void* data, std::size_t size, boost::system::error_code& ec);
  // Whether a call overran the deadline (the socket is closed then).
  bool TimedOut() const { return timedOut_; }
  // A plain TCP stream: the peer's close is never a truncated TLS stream.
  bool Truncated(const boost::system::error_code&) const { return false; }

  // The synchronous stream of Beast and of OpenSSL's stream adapter, with the whole
  // buffer sequence handed to the socket at once.
  // NOLINTBEGIN(readability-identifier-naming)
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = lowest_layer_type::executor_type;
  lowest_layer_type& lowest_layer() { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }
  using ThrowingCalls<Wire>::read_some;
  using ThrowingCalls<Wire>::write_some;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    if (ioc_ == nullptr) return sock_.read_some(buffers, ec);
    return bounded([&](auto done) { sock_.async_read_some(buffers, std::move(done)); }, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    if (ioc_ == nullptr) return sock_.write_some(buffers, ec);
    return bounded([&](auto done) { sock_.async_write_some(buffers, std::move(done)); }, ec);
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  // Starts one operation with a completion handler and runs it until the deadline.
  template <class Start>
  std::size_t bounded(Start&& start, boost::system::error_code& ec) {
    if (timedOut_) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    std::size_t n = 0;
    start([&](boost::system::error_code e, std::size_t done) {
      ec = e;
      n = done;
    });
    if (!RunUntil(*ioc_, deadline_, [&] {
          boost::system::error_code ignored;
          sock_.close(ignored);
        })) {
      timedOut_ = true;
      ec = boost::asio::error::timed_out;
      return 0;
    }
    return n;
  }

  boost::asio::ip::tcp::socket& sock_;
  boost::asio::io_context* ioc_ = nullptr;
  Clock::time_point deadline_{};
  bool timedOut_ = false;
};

}  // namespace tls
