// The request-body limit and the decoding of JSON request bodies through it; kept apart
// from the server so that the decoders can be exercised on their own.
#include "api/body.hpp"

#include "api/server.hpp"

namespace api {

http::Handler maxBodyMiddleware(http::Handler next) {
  return [next = std::move(next)](const http::Request& r, http::Response& w) {
    if (r.body.size() <= http::kMaxBodyBytes) return next(r, w);
    // Only a server configured with a larger limit gets here: cut the body as ours would.
    http::Request limited = r;
    limited.body.resize(http::kMaxBodyBytes);
    limited.bodyTooLarge = true;
    next(limited, w);
  };
}

base::Status decodeBody(const http::Request& r, std::span<const base::json::Field> fields) {
  std::string_view body(r.body);
  if (body.size() > http::kMaxBodyBytes) body = body.substr(0, http::kMaxBodyBytes);
  auto v = base::json::ParseFirst(body);
  if (!v) return std::unexpected(v.error());
  return base::json::Decode(*v, fields);
}

}  // namespace api
