// Flag and duration parsers: the serve command's flag set takes any argument list
// (NUL-separated in the input), and every duration that parses prints in a form that
// parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto d = base::ParseDuration(text)) {
    std::string printed = base::FormatDuration(*d);
    auto back = base::ParseDuration(printed);
    if (!back || *back != *d) std::abort();
  }

  std::vector<std::string> args;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  args.push_back(cur);
  std::ostringstream sink;
  base::FlagSet fs("serve", &sink);
  std::string licenses, addr, adminKey, cert, key;
  std::chrono::nanoseconds heartbeat{}, ttl{};
  fs.String("licenses", &licenses, "./licenses", "directory containing .lic files");
  fs.String("addr", &addr, ":8848", "listen address");
  fs.Duration("heartbeat", &heartbeat, std::chrono::minutes(2), "heartbeat");
  fs.Duration("ttl", &ttl, std::chrono::minutes(5), "ttl");
  fs.String("admin-key", &adminKey, "", "admin key");
  fs.String("tls-cert", &cert, "", "cert");
  fs.String("tls-key", &key, "", "key");
  (void)fs.Parse(args);
  return 0;
}
