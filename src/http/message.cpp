// Header lookup and setting for requests and replies.
#include "http/message.hpp"

#include "base/strings.hpp"

namespace http {

// A linear scan that returns the first header whose name matches ignoring case; later duplicates
// are never returned.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

// Replaces the value of the first header whose name matches ignoring case, keeping the stored
// spelling of the name; otherwise appends a new header.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::size_t Response::BodySize() const {
  std::size_t n = body.size();
  for (const auto& p : pieces)
    n += p->size();
  return n;
}

std::string Response::JoinedBody() const {
  std::string out;
  // Reserving the total length first lets the appends run without reallocating.
  out.reserve(BodySize());
  out += body;
  for (const auto& p : pieces)
    out += *p;
  return out;
}

}  // namespace http
