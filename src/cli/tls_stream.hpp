// The TLS client side of the command-line client's connections: OpenSSL on Linux
// (tls_stream_posix.cpp), the system's Schannel on Windows (tls_stream_windows.cpp).
// The server's certificate is checked by the program on both: its chain must end at a
// root the system trusts or at a certificate of the CA file, every certificate of the
// chain must be within its dates, and the certificate must name the host.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace cli {

// One TLS connection after its handshake; the socket it runs over belongs to the caller
// and outlives it.
class TLSConnection {
 public:
  virtual ~TLSConnection() = default;
  // Decrypted bytes into `data` (at most `size`); at the peer's close_notify 0 bytes and
  // boost::asio::error::eof.
  virtual std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  // Encrypts and sends up to `size` bytes of `data`; how many were sent.
  virtual std::size_t WriteSome(const void* data, std::size_t size,
                                boost::system::error_code& ec) = 0;
  // Whether `ec` of ReadSome means the peer closed the connection without close_notify.
  virtual bool Truncated(const boost::system::error_code& ec) const = 0;
};

// The trust of TLS connections: the system's trusted roots and the CA file's
// certificates.
class TLSContext {
 public:
  // Reads the PEM `caFile` when not empty; "tls: reading CA file "...": <why>" when it
  // cannot be read or holds no certificate.
  static base::Result<std::unique_ptr<TLSContext>> New(const std::string& caFile);
  virtual ~TLSContext() = default;
  // The handshake over the connected `sock` for `host` (a name or an address), and the
  // check of the server's certificate: "tls: failed to verify certificate: <why>" when
  // it is refused, "tls: handshake failed: <why>" for other faults.
  virtual base::Result<std::unique_ptr<TLSConnection>> Handshake(boost::asio::ip::tcp::socket& sock,
                                                                 const std::string& host) = 0;
};

// A TLSConnection as a synchronous stream for Beast's read and write, whose stream
// concept names the methods.
// NOLINTBEGIN(readability-identifier-naming)
class TLSStreamRef {
 public:
  explicit TLSStreamRef(TLSConnection& conn) : conn_(conn) {}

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
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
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
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool Truncated(const boost::system::error_code& ec) const { return conn_.Truncated(ec); }

 private:
  TLSConnection& conn_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace cli
