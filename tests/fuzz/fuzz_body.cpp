// Request body decoders: every body of the lease protocol and the admin requests either
// decodes or fails cleanly, and a checkout's client_time goes through the RFC 3339 check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/body.hpp"
#include "base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data), size);
  {
    std::string product, user, machine, pid, clientTime;
    const base::json::Field fields[] = {
        base::json::Field::Str("product", &product), base::json::Field::Str("user", &user),
        base::json::Field::Str("machine_id", &machine), base::json::Field::Str("pid", &pid),
        base::json::Field::Str("client_time", &clientTime)};
    if (api::decodeBody(r, fields) && !clientTime.empty()) (void)base::ParseRFC3339(clientTime);
  }
  {
    std::string leaseID, pid;
    const base::json::Field fields[] = {base::json::Field::Str("lease_id", &leaseID),
                                        base::json::Field::Str("pid", &pid)};
    (void)api::decodeBody(r, fields);
  }
  {
    std::string leaseID, product, machine;
    const base::json::Field fields[] = {base::json::Field::Str("lease_id", &leaseID),
                                        base::json::Field::Str("product", &product),
                                        base::json::Field::Str("machine_id", &machine)};
    (void)api::decodeBody(r, fields);
  }
  {
    // The license file's field kinds (integers, lists) through the same decoder.
    std::string s;
    int64_t n = 0;
    std::vector<std::string> list;
    const base::json::Field fields[] = {base::json::Field::Str("id", &s),
                                        base::json::Field::Int("seats", &n),
                                        base::json::Field::List("machines", &list)};
    (void)api::decodeBody(r, fields);
  }
  return 0;
}
