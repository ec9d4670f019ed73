// The TLS client side of the program's and the client library's connections: OpenSSL
// on Linux (tls_stream_posix.cpp), the system's Schannel on Windows
// (tls_stream_windows.cpp). TLS 1.2 or later only. The server's certificate is checked
// by the program on both: its chain must end at a root the system trusts or at a
// certificate of the CA file, every certificate of the chain must be within its dates,
// and the certificate must name the host.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "tls/wire.hpp"

namespace tls {

// One TLS connection after its handshake; the wire it runs over belongs to the caller
// and outlives it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Decrypted bytes into `data` (at most `size`); at the peer's close_notify 0 bytes and
  // boost::asio::error::eof.
  virtual std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  // Encrypts and sends up to `size` bytes of `data`; how many were sent.
  virtual std::size_t WriteSome(const void* data, std::size_t size,
                                boost::system::error_code& ec) = 0;
  // Whether `ec` of ReadSome means the peer closed the connection without close_notify.
  virtual bool Truncated(const boost::system::error_code& ec) const = 0;
};

// Which roots a CA file leaves trusted.
enum class Roots {
  kSystemAndCAFile,  // the CA file's certificates besides the system's trusted roots
  kCAFileOnly,  // the CA file's certificates in place of the system's (none given: the system's)
};

// The trust of TLS connections: the system's trusted roots and the CA file's
// certificates.
class Context {
 public:
  // Reads the PEM `caFile` when not empty; "tls: reading CA file "...": <why>" when it
  // cannot be read or holds no certificate.
  static base::Result<std::unique_ptr<Context>> New(const std::string& caFile,
                                                    Roots roots = Roots::kSystemAndCAFile);
  virtual ~Context() = default;
  // The handshake over `wire` for `host` (a name or an address), and the check of the
  // server's certificate: "tls: failed to verify certificate: <why>" when it is refused,
  // "tls: handshake failed: <why>" for other faults (a wire that timed out included:
  // see Wire::TimedOut).
  virtual base::Result<std::unique_ptr<Connection>> Handshake(Wire& wire,
                                                              const std::string& host) = 0;
};

// A Connection as a synchronous stream for Beast's read and write, whose stream concept
// names the methods; one buffer of a sequence at a time, as OpenSSL's stream does.
// NOLINTBEGIN(readability-identifier-naming)
class StreamRef : public ThrowingCalls<StreamRef> {
 public:
  explicit StreamRef(Connection& conn) : conn_(conn) {}
  using ThrowingCalls<StreamRef>::read_some;
  using ThrowingCalls<StreamRef>::write_some;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return conn_.ReadSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) return conn_.WriteSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  bool Truncated(const boost::system::error_code& ec) const { return conn_.Truncated(ec); }

 private:
  Connection& conn_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace tls
