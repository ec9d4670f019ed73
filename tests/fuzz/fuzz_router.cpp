// Router: path matching and percent-decoding over the server's route table. The first
// byte picks the method, the rest is the path. Every GET finds a route, a product
// wildcard is never empty, and a refused method gets 405 with an Allow list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.hpp"

namespace {

http::Router& router(int& hit, std::string& product) {
  static http::Router* r = [&] {
    auto* rt = new http::Router();
    const char* table[][2] = {{"POST", "/v1/checkout"},
                              {"POST", "/v1/checkin"},
                              {"POST", "/v1/heartbeat"},
                              {"GET", "/v1/status"},
                              {"GET", "/v1/status/{product}"},
                              {"GET", "/v1/licenses"},
                              {"POST", "/v1/admin/force-release"},
                              {"POST", "/v1/admin/reload"},
                              {"POST", "/v1/admin/purge-expired"},
                              {"POST", "/v1/admin/shutdown"},
                              {"GET", "/v1/health"},
                              {"GET", "/v1/metrics"},
                              {"GET", "/v1/version"},
                              {"GET", "/"}};
    for (int i = 0; i < 14; ++i) {
      rt->Handle(table[i][0], table[i][1],
                 [i, &hit, &product](const http::Request&, http::Response&, const http::Params& p) {
                   hit = i + 1;
                   product = std::string(p.Get("product"));
                 });
    }
    return rt;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static int hit = 0;
  static std::string product;
  static const char* methods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "OPTIONS"};
  http::Request req;
  req.method = methods[data[0] % 6];
  req.path.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Response w;
  hit = 0;
  product.clear();
  router(hit, product).Serve(req, w);
  bool isGet = req.method == "GET" || req.method == "HEAD";
  bool rooted = !req.path.empty() && req.path[0] == '/';
  if (isGet && rooted && hit == 0) std::abort();  // the dashboard takes every GET path
  if (hit == 5 && product.empty()) std::abort();
  if (hit == 0 && rooted && w.status != 405) std::abort();
  return 0;
}
