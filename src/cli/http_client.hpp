// A small HTTP/1.1 client for the command-line tools: http:// and https:// URLs,
// certificates checked against the system trust store, no time limit, redirects
// followed the way a default client follows them (at most 10), reply bodies of at most
// 64 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace cli {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
};

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// Sends `req` and reads the whole reply. Any status is a reply; only transport
// failures (bad URL, no connection, TLS handshake, broken reply) are errors, and their
// text names the method and the URL: Get "http://host/x": <cause>.
base::Result<HTTPResponse> SendRequest(HTTPRequest req);

// The PEM file of CA certificates that an https server's certificate may chain to
// besides the system's trusted ones (the client commands' --ca-file); empty for the
// system's only. Set while the command line is read, before any request.
std::string& TrustedCAFile();

// How many redirects are followed before the request fails.
inline constexpr int kMaxRedirects = 10;

// The largest reply body read; a larger one fails the request with kReplyTooLarge
// before it is read whole.
inline constexpr std::uint64_t kMaxReplyBytes = 64ull << 20;
inline constexpr const char* kReplyTooLarge = "reply body larger than 64 MiB refused";

}  // namespace cli
