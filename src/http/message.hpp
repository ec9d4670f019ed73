// Requests and replies as handlers see them, free of any HTTP library.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The request-body limit of the server, and of the API's body decoding.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query, still percent-encoded
  Headers headers;
  // The body as read, at most the server's body limit.
  std::string body;
  // True when the body went past the limit: reading it failed at the limit, and the
  // connection is closed after the reply.
  bool bodyTooLarge = false;
  // True when the request came over TLS (its scheme is https).
  bool secure = false;

  // First value of a header, names compared without letter case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A large body that other replies share, in pieces sent one after the other after
  // `body` (which is then usually empty); nothing is copied into the reply.
  std::vector<std::shared_ptr<const std::string>> pieces;

  void SetHeader(std::string name, std::string value);
  // The length of the whole body, `body` and `pieces`.
  std::size_t BodySize() const;
  // The whole body as one text (tests and small replies; the server writes the pieces).
  std::string JoinedBody() const;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace http
