// Method-and-path request routing: literal segments, one-segment `{name}` wildcards and
// subtree patterns ending in "/", the most specific match first, GET routes also taking
// HEAD, and a plain-text 405 with `Allow` when only the method fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace http {

// The wildcard values of the matched route, percent-decoded.
class Params {
 public:
  // The value of wildcard `name`; empty when the route has none by that name.
  std::string_view Get(std::string_view name) const;
  void Add(std::string_view name, std::string value) {
    values_.emplace_back(name, std::move(value));
  }

 private:
  std::vector<std::pair<std::string_view, std::string>> values_;
};

class Router {
 public:
  using RouteHandler = std::function<void(const Request&, Response&, const Params&)>;

  // Registers `pattern` for `method` (empty: any method). A pattern is a path of literal
  // segments and `{name}` segments, each wildcard matching exactly one non-empty segment;
  // a pattern ending in "/" also matches every path below it, so "/" matches all paths.
  void Handle(std::string method, std::string_view pattern, RouteHandler handler);

  // Routes one request. Among the routes that match the method and the path the most
  // specific wins (literal beats wildcard beats subtree, segment by segment; then the
  // earlier route). When routes match only the path: 405 with `Allow`; none: 404. The
  // target "*": 200 for OPTIONS, else 400.
  void Serve(const Request& r, Response& w) const;

 private:
  enum Kind : int { kRest = 0, kWildcard = 1, kLiteral = 2 };
  struct Segment {
    Kind kind;
    std::string text;  // literal text, or the wildcard's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool subtree = false;
    std::vector<int> rank;  // segment kinds, then kRest for a subtree pattern
    RouteHandler handler;
  };

  static bool match(const Route& route, std::string_view path, Params* params);
  static bool acceptsMethod(const Route& route, std::string_view method);

  std::vector<Route> routes_;
};

}  // namespace http
