// One request to one server on Beast, each step bounded by a deadline: connecting is an
// asynchronous operation run until it finishes or its deadline passes; the TLS
// handshake, the request and the reply run over a tls::Wire whose every read and write
// ends by the request's deadline. A step that overruns closes the connection.
#include "client/transport.hpp"

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include "client/version.hpp"
#include "tls/tls_stream.hpp"
#include "tls/wire.hpp"

namespace client {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using tls::Clock;

// Wraps a fault and its text in std::unexpected, so any function returning std::expected<...,
// TransportError> can return the result directly.
std::unexpected<TransportError> fail(TransportFault f, std::string text) {
  return std::unexpected(TransportError{f, std::move(text)});
}

// Hosts are stored without brackets, so any host containing ':' is bracketed to keep the port
// separable. Host "::1" with port "8443" gives "[::1]:8443"; host "a.example" gives
// "a.example:8443".
std::string where(const ServerURL& s) {
  return s.host.find(':') != std::string::npos ? "[" + s.host + "]:" + s.port
                                               : s.host + ":" + s.port;
}

// The exchange over `stream` (the wire itself, or a TLS connection over it).
template <class Stream>
std::expected<Reply, TransportError> talk(Stream& stream, const tls::Wire& wire,
                                          const ServerURL& server, const std::string& method,
                                          const std::string& path, const std::string& body) {
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method(bhttp::string_to_verb(method));
  msg.target(server.basePath + path);
  msg.set(bhttp::field::host, server.hostHeader);
  msg.set(bhttp::field::user_agent, std::string("calvorent-client/") + kVersion);
  // Asking the server to close after its reply matches the one-request-per-connection design:
  // nothing is reused after this exchange.
  msg.set(bhttp::field::connection, "close");
  // With an empty body, no Content-Type is set and prepare_payload is not called, so a bodiless
  // request carries no payload headers.
  if (!body.empty()) {
    msg.set(bhttp::field::content_type, "application/json");
    msg.body() = body;
    msg.prepare_payload();
  }
  error_code ec;
  bhttp::write(stream, msg, ec);
  // The wire's deadline is checked before ec, because an overrun closes the connection and also
  // surfaces as an I/O error; this order reports it as a Timeout rather than Unreachable.
  if (wire.TimedOut()) {
    return fail(TransportFault::Timeout, "request to " + where(server) + " timed out");
  }
  if (ec)
    return fail(TransportFault::Unreachable, "write to " + where(server) + ": " + ec.message());

  // The buffer lives outside the loop, so bytes read past an interim reply stay available for the
  // next parser.
  beast::flat_buffer buf;
  for (;;) {
    // Each pass builds a fresh parser, because a Beast parser handles a single message.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxReplyBytes));
    parser.body_limit(kMaxReplyBytes);
    bhttp::read(stream, buf, parser, ec);
    if (wire.TimedOut()) {
      return fail(TransportFault::Timeout, "reply from " + where(server) + " timed out");
    }
    // A TLS peer that closes without close_notify ends a reply that runs to the end.
    if (ec && stream.Truncated(ec) && parser.is_header_done() && !parser.is_done()) {
      error_code eofEc;
      parser.put_eof(eofEc);
      if (!eofEc) ec = {};
    }
    // Both limits are set from kMaxReplyBytes (1048576), on the header and on the body.
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      return fail(TransportFault::TooLarge,
                  "reply from " + where(server) + " is larger than 1 MiB");
    }
    // The peer ended the connection before a complete reply arrived.
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      return fail(TransportFault::Unreachable,
                  "connection to " + where(server) + " closed before a reply");
    }
    // Any remaining error in Beast's HTTP category means the bytes did not parse as HTTP.
    // end_of_stream and both limit errors share this category, so they must be tested above this
    // line.
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return fail(TransportFault::Protocol,
                  "reply from " + where(server) + " is not HTTP: " + ec.message());
    }
    if (ec) {
      return fail(TransportFault::Unreachable, "read from " + where(server) + ": " + ec.message());
    }
    int status = static_cast<int>(parser.get().result_int());
    // An interim status such as 100 followed by 200 loops once and returns the 200.
    if (status >= 100 && status < 200) continue;  // interim replies
    return Reply{status, std::move(parser.get().body())};
  }
}

}  // namespace

std::expected<ServerURL, std::string> ParseServerURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("malformed URL \"" + url + "\"");
  ServerURL s;
  if (parsed->scheme_id() == boost::urls::scheme::https) {
    s.tls = true;
  } else if (parsed->scheme_id() != boost::urls::scheme::http) {
    return std::unexpected("URL \"" + url + "\" must start with http:// or https://");
  }
  // The URL may name only the scheme, host, port and path.
  if (parsed->has_query() || parsed->has_fragment() || parsed->has_userinfo()) {
    return std::unexpected("URL \"" + url +
                           "\" must name only the server (no user, query or fragment)");
  }
  s.host = parsed->host_address();
  if (s.host.empty()) return std::unexpected("URL \"" + url + "\" names no host");
  std::string port(parsed->port());
  if (parsed->has_port() && !port.empty()) {
    const auto digits = port.find_first_not_of('0');
    if (port.find_first_not_of("0123456789") != std::string::npos ||
        (digits != std::string::npos && (port.size() - digits > 5 || std::stoul(port) > 65535)) ||
        digits == std::string::npos) {
      return std::unexpected("URL \"" + url + "\" has an invalid port");
    }
    // Leading zeros are kept as written; Exchange later parses "08080" as 8080.
    s.port = port;
  } else {
    s.port = s.tls ? "443" : "80";
  }
  // The encoded host keeps the URL's spelling, unlike host.
  s.hostHeader = parsed->encoded_host();
  if (parsed->has_port() && !port.empty()) s.hostHeader += ":" + port;
  s.basePath = parsed->encoded_path();
  while (!s.basePath.empty() && s.basePath.back() == '/')
    s.basePath.pop_back();
  s.text = url;
  // At least one character is always kept.
  while (s.text.size() > 1 && s.text.back() == '/')
    s.text.pop_back();
  return s;
}

std::expected<Reply, TransportError> Exchange(const ServerURL& server, const std::string& method,
                                              const std::string& path, const std::string& body,
                                              const TransportOptions& opts) {
  // Any exception thrown below, including from stoul on a port that ParseServerURL did not check,
  // is reported as Unreachable.
  try {
    // The CA file is read first, so a fault in it is the one reported.
    std::unique_ptr<tls::Context> trust;
    if (server.tls) {
      auto ctx = tls::Context::New(opts.caFile, tls::Roots::kCAFileOnly);
      if (!ctx) return fail(TransportFault::Unreachable, ctx.error().text());
      trust = std::move(*ctx);
    }
    net::io_context ioc;
    // The connect deadline is taken before the synchronous name lookup, so lookup time shrinks the
    // time left to connect.
    const auto connectDeadline = Clock::now() + opts.connectTimeout;
    error_code ec;
    // An address needs no lookup; a name is looked up in this thread (an asynchronous
    // lookup would start a thread of its own for every request).
    std::vector<tcp::endpoint> endpoints;
    auto port = static_cast<unsigned short>(std::stoul(server.port));
    // A literal address parses here and skips the resolver.
    if (auto addr = net::ip::make_address(server.host, ec); !ec) {
      endpoints.emplace_back(addr, port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(server.host, server.port, ec);
      if (ec) {
        return fail(TransportFault::Unreachable, "lookup " + server.host + ": " + ec.message());
      }
      for (const auto& r : results)
        endpoints.push_back(r.endpoint());
    }

    tcp::socket sock(ioc);
    // async_connect tries the endpoints in order; its handler only records the final error.
    net::async_connect(sock, endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
    // RunUntil is given a closer that shuts the socket; a false result is reported as a connect
    // timeout.
    if (!tls::RunUntil(ioc, connectDeadline, [&] { sock.close(ec); })) {
      return fail(TransportFault::Timeout, "connecting to " + where(server) + " timed out");
    }
    if (ec) {
      return fail(TransportFault::Unreachable, "connect to " + where(server) + ": " + ec.message());
    }
    // The error from setting this option is not acted on; the exchange goes ahead either way.
    sock.set_option(tcp::no_delay(true), ec);

    // The request deadline starts only after connecting. With the default options, the worst case
    // is therefore about 5000 + 10000 ms plus the lookup time.
    tls::Wire wire(sock, ioc, Clock::now() + opts.requestTimeout);
    // For plain HTTP, the wire serves both as the stream and as the deadline tracker.
    if (!server.tls) return talk(wire, wire, server, method, path, body);
    auto conn = trust->Handshake(wire, server.host);
    if (wire.TimedOut()) {
      return fail(TransportFault::Timeout, "TLS handshake with " + where(server) + " timed out");
    }
    if (!conn) {
      return fail(TransportFault::Unreachable,
                  "connect to " + where(server) + ": " + conn.error().text());
    }
    // talk reads and writes through the TLS connection, while the wire still reports whether the
    // deadline passed.
    tls::StreamRef stream(**conn);
    return talk(stream, wire, server, method, path, body);
  } catch (const std::exception& e) {
    return fail(TransportFault::Unreachable, e.what());
  }
}

}  // namespace client
