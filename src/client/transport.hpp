// The client library's HTTP/1.1 exchanges with one license server: http:// and
// https:// URLs, a time limit to connect and one for the request, replies over 1 MiB
// refused. One request per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace client {

// Where a server URL leads.
struct ServerURL {
  std::string text;  // as given, trailing slashes removed
  bool tls = false;
  std::string host;        // for the connection and the certificate check (no brackets)
  std::string port;        // never empty
  std::string hostHeader;  // as the URL writes it, with the port when it names one
  std::string basePath;    // path before /v1/..., without trailing slashes
};

// Parses an http:// or https:// URL; the error text says what is wrong with it.
std::expected<ServerURL, std::string> ParseServerURL(const std::string& url);

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds requestTimeout{10000};
  std::string caFile;  // empty: the system's trust store
};

struct Reply {
  int status = 0;
  std::string body;
};

enum class TransportFault {
  Unreachable,  // no connection, TLS failure, connection closed
  Timeout,      // connect or request took too long
  TooLarge,     // the reply is over the limit
  Protocol,     // not an HTTP reply
};

struct TransportError {
  TransportFault fault;
  std::string text;
};

// The largest reply accepted, headers and body together.
inline constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

// Sends `method` `path` (below the URL's base path) with a JSON `body` when not empty.
std::expected<Reply, TransportError> Exchange(const ServerURL& server, const std::string& method,
                                              const std::string& path, const std::string& body,
                                              const TransportOptions& opts);

}  // namespace client
