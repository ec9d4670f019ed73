// The command-line client's HTTP/1.1 transport on Beast, with TLS through
// tls/tls_stream.hpp (OpenSSL on Linux, Schannel on Windows).
#include "cli/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include "api/server.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "tls/tls_stream.hpp"

namespace cli {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// System messages start lower case, like the program's own texts ("connection refused").
std::string sysText(const error_code& ec) {
  return base::LowerFirst(ec.message());
}

// "GET" reads as "Get" in error texts.
std::string opName(const std::string& method) {
  std::string s;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    s += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return s;
}

struct Endpoint {
  bool tls = false;
  std::string host;        // for the connection, SNI and certificate check (no brackets)
  std::string port;        // never empty
  std::string hostHeader;  // as the URL writes it, with the port when it names one
  std::string resource;    // path and query
};

base::Result<Endpoint> endpointOf(const boost::urls::url_view& u) {
  Endpoint e;
  if (u.scheme_id() == boost::urls::scheme::https) {
    e.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return base::Fail("unsupported protocol scheme " + base::Quote(u.scheme()));
  }
  e.host = u.host_address();
  if (e.host.empty()) return base::Fail("http: no Host in request URL");
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.tls ? "443" : "80");
  // A port beyond 65535 would otherwise wrap around to some other port.
  const auto digits = e.port.find_first_not_of('0');
  if (digits != std::string::npos && (e.port.size() - digits > 5 || std::stoul(e.port) > 65535)) {
    return base::Fail("dial tcp: address " + e.port + ": invalid port");
  }
  e.hostHeader = u.encoded_host();
  if (u.has_port() && !u.port().empty()) e.hostHeader += ":" + std::string(u.port());
  e.resource = u.encoded_path();
  if (e.resource.empty()) e.resource = "/";
  if (u.has_query()) e.resource += "?" + std::string(u.encoded_query());
  return e;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct Reply {
  int status = 0;
  std::string location;
  std::string body;
};

// Whether a read error means a TLS peer closed without close_notify (never on plain TCP).
bool truncated(const tcp::socket&, const error_code&) {
  return false;
}
bool truncated(const tls::StreamRef& stream, const error_code& ec) {
  return stream.Truncated(ec);
}

template <class Stream>
base::Result<Reply> exchange(Stream& stream, const HTTPRequest& req, const Endpoint& ep) {
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  if (auto verb = bhttp::string_to_verb(req.method); verb != bhttp::verb::unknown) {
    msg.method(verb);
  } else {
    msg.method_string(req.method);
  }
  msg.target(ep.resource);
  msg.set(bhttp::field::host, ep.hostHeader);
  msg.set(bhttp::field::user_agent, "calvorent-license-server/" + std::string(api::kServerVersion));
  for (const auto& [name, value] : req.headers)
    msg.insert(name, value);
  if (req.method != "GET" || !req.body.empty()) {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  error_code ec;
  bhttp::write(stream, msg, ec);
  if (ec) return base::Fail("write: " + sysText(ec));

  beast::flat_buffer buf;
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxReplyBytes);
    parser.header_limit(1u << 20);
    bhttp::read(stream, buf, parser, ec);
    // A TLS peer that closes without close_notify ends a reply whose body runs to
    // the end of the connection.
    if (ec && truncated(stream, ec) && parser.is_header_done() && !parser.is_done()) {
      error_code eofEc;
      parser.put_eof(eofEc);
      if (!eofEc) ec = {};
    }
    if (ec == bhttp::error::end_of_stream) return base::Fail("EOF");
    if (ec == bhttp::error::body_limit) return base::Fail(kReplyTooLarge);
    if (ec) return base::Fail("read: " + sysText(ec));
    auto& res = parser.get();
    int status = static_cast<int>(res.result_int());
    if (status >= 100 && status < 200 && status != 101) continue;  // interim replies
    Reply r;
    r.status = status;
    r.location = std::string(res[bhttp::field::location]);
    r.body = std::move(res.body());
    return r;
  }
}

base::Result<Reply> roundTrip(const HTTPRequest& req, const boost::urls::url_view& u) {
  auto ep = endpointOf(u);
  if (!ep) return std::unexpected(ep.error());

  net::io_context ioc;
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(ep->host, ep->port, ec);
  if (ec) return base::Fail("dial tcp: lookup " + ep->host + ": " + sysText(ec));

  auto connect = [&](tcp::socket& sock) -> base::Status {
    net::connect(sock, results, ec);
    if (ec)
      return base::Fail("dial tcp " + joinHostPort(ep->host, ep->port) +
                        ": connect: " + sysText(ec));
    return {};
  };

  tcp::socket sock(ioc);
  if (!ep->tls) {
    if (auto st = connect(sock); !st) return std::unexpected(st.error());
    auto r = exchange(sock, req, *ep);
    sock.close(ec);
    return r;
  }

  // The CA file is read before the connection is made, so a fault in it is the one
  // reported.
  auto ctx = tls::Context::New(TrustedCAFile());
  if (!ctx) return std::unexpected(ctx.error());
  if (auto st = connect(sock); !st) return std::unexpected(st.error());
  tls::Wire wire(sock);
  auto conn = (*ctx)->Handshake(wire, ep->host);
  if (!conn) return std::unexpected(conn.error());
  tls::StreamRef stream(**conn);
  auto r = exchange(stream, req, *ep);
  sock.close(ec);
  return r;
}

}  // namespace

std::string& TrustedCAFile() {
  static std::string path;
  return path;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  auto ea = endpointOf(a);
  auto eb = endpointOf(b);
  return ea && eb && ea->tls == eb->tls && ea->host == eb->host && ea->port == eb->port;
}

std::string failText(const HTTPRequest& req, const std::string& url, const std::string& cause) {
  return opName(req.method) + " " + base::Quote(url) + ": " + cause;
}

// Why `url` is no URL, in the words of other HTTP clients rather than the grammar's.
std::string urlFault(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
  }
  if (!url.empty() && url[0] == ':') return "missing protocol scheme";
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    std::string_view first = url.substr(0, url.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
    return "invalid URL";
  }
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (c == ' ' || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return "invalid character " + base::Quote(std::string(1, c)) + " in host name";
    }
  }
  if (!port.empty()) {
    bool digits = port[0] == ':';
    for (size_t i = 1; i < port.size(); ++i)
      digits = digits && port[i] >= '0' && port[i] <= '9';
    if (!digits) return "invalid port " + base::Quote(port) + " after host";
  }
  return "invalid URL";
}

}  // namespace

base::Result<HTTPResponse> SendRequest(HTTPRequest req) {
  try {
    auto parsed = boost::urls::parse_uri(req.url);
    if (!parsed || parsed->has_authority()) {
      // The grammar lets a port that is no number pass as an empty one.
      if (auto fault = urlFault(req.url); fault.starts_with("invalid port")) {
        return base::Fail("parse " + base::Quote(req.url) + ": " + fault);
      }
    }
    if (!parsed) {
      // A reference without a scheme is a URL, just not one that can be requested.
      if (boost::urls::parse_relative_ref(req.url)) {
        return base::Fail(failText(req, req.url, "unsupported protocol scheme \"\""));
      }
      return base::Fail("parse " + base::Quote(req.url) + ": " + urlFault(req.url));
    }
    boost::urls::url current = *parsed;
    for (int redirects = 0;; ++redirects) {
      std::string currentText(current.buffer());
      auto reply = roundTrip(req, current);
      if (!reply) return base::Fail(failText(req, currentText, reply.error().text()));
      if (!isRedirect(reply->status) || reply->location.empty()) {
        return HTTPResponse{reply->status, std::move(reply->body)};
      }
      boost::urls::url next;
      auto ref = boost::urls::parse_uri_reference(reply->location);
      if (!ref || !resolve(current, *ref, next)) {
        return base::Fail(failText(
            req, currentText, "failed to parse Location header " + base::Quote(reply->location)));
      }
      next.remove_fragment();
      if (redirects + 1 >= kMaxRedirects) {
        return base::Fail(
            failText(req, std::string(next.buffer()),
                     "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      }
      // 301, 302 and 303 turn a request with a body into a GET without one; 307 and
      // 308 repeat it as it was.
      int st = reply->status;
      if ((st == 301 || st == 302 || st == 303) && req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        std::erase_if(req.headers,
                      [](const auto& h) { return boost::beast::iequals(h.first, "Content-Type"); });
      }
      // The admin key goes to the server it was meant for, never to another one.
      if (!sameOrigin(current, next)) {
        std::erase_if(req.headers,
                      [](const auto& h) { return boost::beast::iequals(h.first, "X-API-Key"); });
      }
      current = std::move(next);
    }
  } catch (const std::exception& e) {
    return base::Fail(failText(req, req.url, e.what()));
  }
}

}  // namespace cli
