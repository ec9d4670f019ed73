// Request routing by method and path.
#include "http/router.hpp"

#include <algorithm>
#include <set>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace http {

namespace {

// The percent-decoded text of one path segment; an invalid escape is taken as it stands.
std::string decodeSegment(std::string_view seg) {
  // Fast path: a segment without '%' is its own decoding.
  if (seg.find('%') == std::string_view::npos) return std::string(seg);
  auto pct = boost::urls::make_pct_string_view(boost::core::string_view(seg.data(), seg.size()));
  // make_pct_string_view fails on a malformed escape such as "%zz" or a trailing "%", and the raw
  // text is then used instead.
  if (!pct) return std::string(seg);
  std::string out;
  // decoded_size gives the exact output length, so the loop appends without reallocating.
  out.reserve(pct->decoded_size());
  for (char c : **pct)
    out.push_back(c);
  return out;
}

// Compares after decoding, so the raw segment "a%20b" equals the literal "a b".
bool segmentEquals(std::string_view seg, std::string_view literal) {
  if (seg.find('%') == std::string_view::npos) return seg == literal;
  return decodeSegment(seg) == literal;
}

}  // namespace

// Returns the first value added under `name`.
std::string_view Params::Get(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return {};
}

// Examples: "/users/{id}" gives a literal "users" and a wildcard "id", rank {2, 1}. "/static/"
// gives a literal "static" as a subtree, rank {2, 0}. "" and "/" give no segments and a subtree,
// which matches every path.
void Router::Handle(std::string method, std::string_view pattern, RouteHandler handler) {
  Route route;
  route.method = std::move(method);
  route.handler = std::move(handler);
  std::string_view rest = pattern;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest.back() == '/') {
    route.subtree = true;
    if (!rest.empty()) rest.remove_suffix(1);
  }
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A segment is a wildcard only when it is wholly braced: "{}" is a wildcard with an empty
    // name, while "a{b}" stays literal.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      route.segments.push_back({kWildcard, std::string(seg.substr(1, seg.size() - 2))});
    } else {
      route.segments.push_back({kLiteral, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const auto& s : route.segments)
    route.rank.push_back(s.kind);
  // Serve compares ranks lexicographically, so a subtree's trailing kRest (0) sorts below any
  // further literal or wildcard.
  if (route.subtree) route.rank.push_back(kRest);
  routes_.push_back(std::move(route));
}

// An empty method accepts every method, and a GET route also serves HEAD.
bool Router::acceptsMethod(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method ||
         (route.method == "GET" && method == "HEAD");
}

// Walks the pattern's segments against the path's segments one by one. When params is non-null,
// each wildcard's decoded value is added under its name.
bool Router::match(const Route& route, std::string_view path, Params* params) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (const auto& seg : route.segments) {
    std::size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view got = rest.substr(0, slash);
    if (seg.kind == kLiteral) {
      if (!segmentEquals(got, seg.text)) return false;
    } else {
      // A wildcard needs a non-empty segment, so "/users//x" does not match "/users/{id}/x".
      if (got.empty()) return false;
      if (params != nullptr) params->Add(seg.text, decodeSegment(got));
    }
    if (last) {
      // The path ends here: only an exact pattern of this length matches.
      if (&seg != &route.segments.back()) return false;
      // For example, "/users" matches the pattern "/users" but not the subtree "/users/".
      return !route.subtree;
    }
    rest.remove_prefix(slash + 1);
  }
  // Segments left over (or "/" alone for an empty pattern): only a subtree matches.
  return route.subtree;
}

void Router::Serve(const Request& r, Response& w) const {
  // The target "*" names the server as a whole, not a path: OPTIONS asks what the server
  // supports and gets an empty 200; with any other method the request makes no sense.
  if (r.path == "*") {
    w.status = r.method == "OPTIONS" ? 200 : 400;
    return;
  }
  const Route* best = nullptr;
  bool pathMatched = false;
  for (const auto& route : routes_) {
    // The first pass matches without collecting params; match runs again only for the winner.
    if (!match(route, r.path, nullptr)) continue;
    pathMatched = true;
    if (!acceptsMethod(route, r.method)) continue;
    // For "/users/me", the route "/users/me" {2,2} beats "/users/{id}" {2,1}, which beats
    // "/users/" {2,0}. The strict > keeps the earlier route on a tie.
    if (best == nullptr || route.rank > best->rank) best = &route;
  }
  if (best != nullptr) {
    Params params;
    // The names in Params are views into best's segment texts, which live in routes_ for as long
    // as the router does.
    match(*best, r.path, &params);
    best->handler(r, w, params);
    return;
  }
  // Both the 404 and the 405 replies are plain text with sniffing disabled.
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  if (!pathMatched) {
    w.status = 404;
    w.body = "404 page not found\n";
    return;
  }
  std::set<std::string> methods;
  for (const auto& route : routes_) {
    // Routes with no method are skipped, because any of them that matched the path would already
    // have been chosen above.
    if (route.method.empty() || !match(route, r.path, nullptr)) continue;
    methods.insert(route.method);
    // Mirrors the HEAD rule in acceptsMethod; the set keeps the names sorted and unique, e.g.
    // "GET, HEAD, POST".
    if (route.method == "GET") methods.insert("HEAD");
  }
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.status = 405;
  w.SetHeader("Allow", allow);
  w.body = "Method Not Allowed\n";
}

}  // namespace http
