// The request-body limit and the decoding of JSON request bodies through it.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "http/message.hpp"

namespace api {

// The 400 reply's text for a body that decodeBody refuses.
inline constexpr std::string_view kInvalidBody = "invalid request body";

// Wraps `next` so that every request body it sees holds at most http::kMaxBodyBytes; a body
// that went past the limit is cut there and marked, and the connection closes after the
// reply.
http::Handler maxBodyMiddleware(http::Handler next);

// Decodes the first JSON value of the body into `fields`; what follows that value is not
// looked at. Fails when the body is empty, not JSON, of the wrong types, or when its first
// value is not complete within the body limit.
base::Status decodeBody(const http::Request& r, std::span<const base::json::Field> fields);

}  // namespace api
