// The API's route table, body limit, reply helpers and admin gate over real HTTP.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace {

using namespace apitest;

// A single license for ProdA, for tests where the product set itself does not matter.
std::vector<license::LicensePtr> oneProduct() {
  return {makeLicense("L1", "ProdA", "floating", 2, {})};
}

TEST(ApiRoutes, TableAndFallbacks) {
  ApiFixture f(oneProduct());
  // The dashboard page is fetched once as a reference. The fallback cases compare whole bodies
  // against it, and the "<" check only confirms the reference is not empty text.
  const std::string dashboard = f.Get("/").body;
  ASSERT_NE(dashboard.find("<"), std::string::npos);
  // GET on any path with no GET route, including trailing-slash and extra-segment status paths,
  // falls back to the dashboard with 200 and no Allow header. Any other method on a path without
  // that method gets 405, and Allow lists the methods the path accepts: the dashboard fallback
  // always adds GET and HEAD, and POST appears only where a POST route exists.
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
    bool isDashboard;
  } cases[] = {
      {"GET", "/v1/checkout", 200, "", true},
      {"GET", "/no/such/page", 200, "", true},
      {"GET", "/v1/status/", 200, "", true},
      {"GET", "/v1/status/ProdA/extra", 200, "", true},
      {"GET", "/v1/version", 200, "", false},
      {"POST", "/v1/status", 405, "GET, HEAD", false},
      {"POST", "/no/such/page", 405, "GET, HEAD", false},
      {"DELETE", "/v1/checkout", 405, "GET, HEAD, POST", false},
      {"PUT", "/v1/admin/reload", 405, "GET, HEAD, POST", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = f.Get(tc.path, tc.method);
    EXPECT_EQ(r.status, tc.status);
    // A header that is absent reads as an empty string, which is how the cases with an empty allow
    // check that no Allow header was sent.
    EXPECT_EQ(std::string(r.raw["Allow"]), tc.allow);
    if (tc.isDashboard) {
      EXPECT_EQ(r.body, dashboard);
    }
    if (tc.status == 405) {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
      EXPECT_EQ(r.raw["Content-Type"], "text/plain; charset=utf-8");
    }
  }
  // HEAD is served by the GET route without a body.
  auto head = f.Get("/v1/version", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The HEAD reply advertises the length the GET body would have, even though no body bytes are
  // sent.
  EXPECT_EQ(head.raw["Content-Length"], std::to_string(f.Get("/v1/version").body.size()));
}

TEST(ApiRoutes, ProductSegmentIsDecoded) {
  ApiFixture f({makeLicense("L1", "a/b <&>", "floating", 1, {})});
  auto r = f.Get("/v1/status/a%2Fb%20%3C%26%3E");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("a/b \u003c\u0026\u003e")"), std::string::npos) << r.body;
  r = f.Get("/v1/status/nope%2Fx");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"unknown product: nope/x\"}\n");
}

TEST(ApiBodyLimit, FirstValueWithinLimitDecodesElseInvalid) {
  ApiFixture f(oneProduct());
  // 1 << 20 = 1048576 bytes. Only this much of a body is read when decoding a request.
  constexpr std::size_t kMiB = 1 << 20;
  // Incomplete within the limit: unreadable, and the server keeps serving.
  std::string open = R"({"product":")" + std::string(kMiB + 10, 'a') + R"("})";
  auto r = f.Post("/v1/checkout", open);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
  EXPECT_EQ(f.Get("/v1/health").status, 200);
  // Complete first value, then more than the limit of anything: decodes.
  std::string first = checkoutBody("ProdA", "M1");
  // Only the first JSON value is decoded, so the 2 MiB of trailing bytes after the complete object
  // are never examined.
  r = f.Post("/v1/checkout", first + std::string(2 * kMiB, 'x'));
  EXPECT_EQ(r.status, 200) << r.body;
  // Exactly at the limit, value padded with white space to fill it.
  std::string padded = checkoutBody("ProdA", "M2");
  // The pad brings the body to exactly kMiB bytes. A 200 shows that a body at the limit still
  // decodes, so the limit is inclusive.
  padded += std::string(kMiB - padded.size(), ' ');
  EXPECT_EQ(f.Post("/v1/checkout", padded).status, 200);
  // Routes that do not read the body are unaffected.
  auto v =
      f.Do("GET /v1/version HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(2 * kMiB) +
           "\r\n\r\n" + std::string(2 * kMiB, 'x'));
  EXPECT_EQ(v.status, 200);
}

TEST(ApiReplies, WriteJSONAndWriteError) {
  http::Response w;
  // The status is taken as given, even an unusual one like 418. The message is HTML-escaped inside
  // a one-key JSON object, followed by a newline.
  api::writeError(w, 418, "a <b> & c");
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
  // Header lookup is done through a Request, so the response headers are copied into one to read
  // Content-Type.
  http::Request fake;
  fake.headers = w.headers;
  EXPECT_EQ(fake.Header("Content-Type"), "application/json");
}

// Wrap keeps its text as given while carrying the ErrLeaseNotFound identity, which maps to 404.
// Prefix adds "checkout: " to the ErrNoFloatingSeats text, which maps to 409. Any error without a
// known identity becomes a 500 with a generic body, and only those are logged at ERROR with their
// full text.
TEST(ApiReplies, StoreErrorStatusComesFromTheErrorsIdentity) {
  const base::Error notFound = base::Error::Wrap("lease L-1 not found", store::ErrLeaseNotFound);
  const base::Error noSeats = base::Error::Prefix("checkout", store::ErrNoFloatingSeats);
  const base::Error disk = base::Error::New("write /x/.leases.tmp: no space left on device");
  struct Case {
    const base::Error& err;
    int status;
    std::string body;
    bool logged;
  } cases[] = {
      {notFound, 404, "{\"error\":\"lease L-1 not found\"}\n", false},
      {noSeats, 409, "{\"error\":\"checkout: no floating seats available\"}\n", false},
      {disk, 500, "{\"error\":\"internal server error\"}\n", true},
      // The text alone decides nothing: a look-alike without the identity is unexpected.
      {base::Error::New("no floating seats available"), 500,
       "{\"error\":\"internal server error\"}\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err.text());
    // A fresh log and store for each case, so the count of "request failed" records belongs to
    // that case alone. Each store is stopped at the end of its iteration.
    storetest::LogCapture log;
    auto st = store::Store::New(std::chrono::minutes(5), "", log.logger());
    auto srv = api::Server::NewServer({.licenses = {},
                                       .store = store::FileLeaseStore(st),
                                       .licensesDir = "",
                                       .adminKey = "",
                                       .logger = log.logger(),
                                       .reloadFunc = nullptr});
    http::Response w;
    api::ServerTestAccess::writeStoreError(*srv, w, tc.err);
    EXPECT_EQ(w.status, tc.status);
    EXPECT_EQ(w.body, tc.body);
    http::Request fake;
    fake.headers = w.headers;
    EXPECT_EQ(fake.Header("Content-Type"), "application/json");
    auto failed = log.withMsg("request failed");
    ASSERT_EQ(failed.size(), tc.logged ? 1u : 0u);
    if (tc.logged) {
      EXPECT_EQ(failed[0].at("level").as_string(), "ERROR");
      EXPECT_EQ(failed[0].at("error").as_string(), tc.err.text());
    }
    st->Stop();
  }
}

// An empty configured key lets every request through, whatever header is sent. With a key set, the
// header name matches in any case, but the value must equal the key byte for byte: case, prefixes
// and extensions all fail, as do a missing or empty header.
TEST(ApiAdminGate, KeyMustMatchExactly) {
  struct Case {
    std::string configured, header;  // header: full header line, or empty for none
    bool allowed;
  } cases[] = {
      {"", "", true},
      {"", "X-API-Key: anything\r\n", true},
      {"s3cret", "X-API-Key: s3cret\r\n", true},
      {"s3cret", "x-api-key: s3cret\r\n", true},
      {"s3cret", "X-API-Key: s3cretX\r\n", false},
      {"s3cret", "X-API-Key: s3cre\r\n", false},
      {"s3cret", "X-API-Key: S3CRET\r\n", false},
      {"s3cret", "", false},
      {"s3cret", "X-API-Key: \r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.configured + " / " + tc.header);
    storetest::LogCapture log;
    auto st = store::Store::New(std::chrono::minutes(5), "", log.logger());
    auto srv = api::Server::NewServer({.licenses = {},
                                       .store = store::FileLeaseStore(st),
                                       .heartbeatInterval = std::chrono::minutes(2),
                                       .licensesDir = "",
                                       .adminKey = tc.configured,
                                       .logger = log.logger(),
                                       .reloadFunc = nullptr});
    // The handler wraps only the gate, so a body of "allowed" proves the gate passed. When it
    // fails, the gate has already written the 401 itself and the handler adds nothing.
    testhttp::TestServer http([srv](const http::Request& r, http::Response& w) {
      if (api::ServerTestAccess::requireAdmin(*srv, r, w)) w.body = "allowed";
    });
    testhttp::Client c(http.Port());
    auto rep = c.RoundTrip("POST /v1/admin/reload HTTP/1.1\r\nHost: t\r\n" + tc.header +
                           "Content-Length: 0\r\n\r\n");
    if (tc.allowed) {
      EXPECT_EQ(rep.result_int(), 200);
      EXPECT_EQ(rep.body(), "allowed");
    } else {
      EXPECT_EQ(rep.result_int(), 401);
      EXPECT_EQ(rep.body(), "{\"error\":\"admin API key required\"}\n");
      EXPECT_EQ(rep["Content-Type"], "application/json");
    }
    st->Stop();
  }
}

}  // namespace
