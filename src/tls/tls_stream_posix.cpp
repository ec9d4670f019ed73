// TLS client connections through OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "tls/tls_stream.hpp"

namespace tls {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// Wraps one asio ssl stream so callers see only the Connection calls; the stream does the record
// work on ReadSome and WriteSome.
class OpenSSLConnection final : public Connection {
 public:
  // The stream holds the caller's wire by reference and uses this context's ctx_, so both must
  // outlive the connection.
  OpenSSLConnection(Wire& wire, ssl::context& ctx) : stream(wire, ctx) {}

  std::size_t ReadSome(void* data, std::size_t size, error_code& ec) override {
    return stream.read_some(net::buffer(data, size), ec);
  }
  std::size_t WriteSome(const void* data, std::size_t size, error_code& ec) override {
    return stream.write_some(net::buffer(data, size), ec);
  }
  // Boost reports a peer that closed without close_notify as ssl::error::stream_truncated;
  // StreamRef callers ask this to tell that apart from a clean eof.
  bool Truncated(const error_code& ec) const override { return ec == ssl::error::stream_truncated; }

  ssl::stream<Wire&> stream;
};

class OpenSSLContext final : public Context {
 public:
  OpenSSLContext() : ctx_(ssl::context::tls_client) {}

  base::Status Load(const std::string& caFile, Roots roots) {
    error_code ec;
    // Without a trust store every certificate fails below.
    if (caFile.empty() || roots == Roots::kSystemAndCAFile) ctx_.set_default_verify_paths(ec);
    // With kCAFileOnly the system paths were skipped above, so the file's certificates are the
    // whole trust; with kSystemAndCAFile they are added to it.
    if (!caFile.empty()) {
      ctx_.load_verify_file(caFile, ec);
      if (ec)
        return base::Fail("tls: reading CA file " + base::Quote(caFile) + ": " +
                          base::LowerFirst(ec.message()));
    }
    // With verify_peer the handshake itself fails on a refused chain or, through the host set in
    // Handshake, a wrong name.
    ctx_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    return {};
  }

  base::Result<std::unique_ptr<Connection>> Handshake(Wire& wire,
                                                      const std::string& host) override {
    auto conn = std::make_unique<OpenSSLConnection>(wire, ctx_);
    SSL* s = conn->stream.native_handle();
    error_code ec;
    net::ip::make_address(host, ec);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, host.c_str());
      SSL_set1_host(s, host.c_str());
    }
    conn->stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
      // A failed handshake with a verify result other than X509_V_OK is reported as a refused
      // certificate, so callers can tell it from wire faults.
      long vr = SSL_get_verify_result(s);
      if (vr != X509_V_OK) {
        return base::Fail(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(vr));
      }
      return base::Fail("tls: handshake failed: " + base::LowerFirst(ec.message()));
    }
    return conn;
  }

 private:
  ssl::context ctx_;
};

}  // namespace

base::Result<std::unique_ptr<Context>> Context::New(const std::string& caFile, Roots roots) {
  auto ctx = std::make_unique<OpenSSLContext>();
  // Load's error passes through unchanged.
  if (auto st = ctx->Load(caFile, roots); !st) return std::unexpected(st.error());
  return ctx;
}

}  // namespace tls
