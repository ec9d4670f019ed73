// Routing rules: most specific match, one-segment wildcards, HEAD on GET routes, 405.
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace {

// Each handler writes its own name into the body, followed by the "product" parameter in brackets
// when one was captured, so the body shows both the matched route and the value taken.
http::Router testRouter() {
  http::Router r;
  auto named = [](std::string name) {
    // `name` is captured by value, so each returned handler keeps its own copy after `named`
    // returns.
    return [name](const http::Request&, http::Response& w, const http::Params& p) {
      w.body = name;
      if (!p.Get("product").empty()) w.body += "(" + std::string(p.Get("product")) + ")";
    };
  };
  r.Handle("POST", "/v1/checkout", named("checkout"));
  r.Handle("GET", "/v1/status", named("status"));
  r.Handle("GET", "/v1/status/{product}", named("product"));
  r.Handle("GET", "/v1/status/special", named("special"));
  // In the cases below, GET paths that no route matches, and GET on the POST-only checkout path,
  // all fall through to this "/" route.
  r.Handle("GET", "/", named("dashboard"));
  return r;
}

TEST(Router, MatchingRules) {
  auto router = testRouter();
  // The cases show that percent-escapes are decoded after splitting into segments: "%2F" stays
  // inside the product value as "a/b c", while "%73tatus" still matches "status". A 405 lists in
  // Allow the methods of whatever route would serve the path, with HEAD added wherever GET is
  // allowed.
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"POST", "/v1/checkout", 200, "checkout", ""},
      {"GET", "/v1/checkout", 200, "dashboard", ""},
      {"GET", "/v1/status", 200, "status", ""},
      {"HEAD", "/v1/status", 200, "status", ""},
      {"GET", "/v1/status/ProdA", 200, "product(ProdA)", ""},
      {"GET", "/v1/status/a%2Fb%20c", 200, "product(a/b c)", ""},
      {"GET", "/v1/status/special", 200, "special", ""},  // literal beats wildcard
      {"GET", "/v1/%73tatus", 200, "status", ""},
      {"GET", "/v1/status/", 200, "dashboard", ""},  // wildcard never empty
      {"GET", "/v1/status/a/b", 200, "dashboard", ""},
      {"GET", "/no/such/page", 200, "dashboard", ""},
      {"GET", "/", 200, "dashboard", ""},
      {"POST", "/v1/status", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/no/such/page", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/v1/checkout", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"PUT", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"OPTIONS", "/v1/status", 405, "Method Not Allowed\n", "GET, HEAD"},
      // "*" is the server itself, never a 404.
      {"OPTIONS", "*", 200, "", ""},
      {"GET", "*", 400, "", ""},
  };
  // Each case runs on a fresh request and response, and `SCOPED_TRACE` labels any failure with the
  // method and path.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    http::Request req;
    req.method = tc.method;
    req.path = tc.path;
    http::Response w;
    router.Serve(req, w);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.body, tc.body);
    // The response headers are copied into a request only to reuse its `Header` lookup. A header
    // that is absent reads as empty, which the non-405 cases expect for Allow.
    http::Request fake;
    fake.headers = w.headers;
    EXPECT_EQ(fake.Header("Allow"), tc.allow);
    if (tc.status == 405) {
      EXPECT_EQ(fake.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Without a "/" route nothing catches unmatched paths, and the router answers 404.
TEST(Router, NoRouteForPathIs404) {
  http::Router r;
  r.Handle("GET", "/only",
           [](const http::Request&, http::Response& w, const http::Params&) { w.body = "only"; });
  http::Request req;
  req.method = "GET";
  req.path = "/other";
  http::Response w;
  r.Serve(req, w);
  EXPECT_EQ(w.status, 404);
}

}  // namespace
