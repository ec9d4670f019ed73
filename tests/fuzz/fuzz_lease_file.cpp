// Lease file reader: any text either loads as the store loads it or fails cleanly; what
// loads is written back, and that text loads again and soon writes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "store/lease.hpp"

namespace {

bool readLeases(std::string_view text, std::vector<store::Lease>& out) {
  auto parsed = base::json::ParseWhole(text);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_array()) return false;
  for (const auto& elem : parsed->get_array()) {
    if (elem.is_null()) continue;
    auto lease = store::ReadLease(elem);
    if (!lease) return false;
    out.push_back(std::move(*lease));
  }
  return true;
}

std::string writeLeases(const std::vector<store::Lease>& leases) {
  std::string out;
  base::json::Writer w(out, 2);
  w.BeginArray();
  for (const auto& l : leases)
    store::WriteLease(w, l);
  w.EndArray();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<store::Lease> leases;
  if (!readLeases({reinterpret_cast<const char*>(data), size}, leases)) return 0;
  // The reaper's age test on every process, as after loading.
  const base::Time now{base::SysNanos(std::chrono::seconds(1767225600)), 3600, std::nullopt};
  for (const auto& l : leases)
    for (const auto& [pid, p] : l.Processes)
      (void)(base::Since(p.LastHeartbeat, now) > std::chrono::minutes(5));
  std::string first = writeLeases(leases);
  std::vector<store::Lease> again;
  if (!readLeases(first, again)) {
    std::fprintf(stderr, "written text does not load again:\n%s\n", first.c_str());
    std::abort();  // the server could not read its own file
  }
  // Invalid UTF-8 is written as the escape \ufffd and read back as that character, which
  // the next write carries as it is: from the second write on the text stays the same.
  std::string second = writeLeases(again);
  std::vector<store::Lease> third;
  if (!readLeases(second, third) || writeLeases(third) != second) {
    std::fprintf(stderr, "second write does not come back unchanged:\n%s\n", second.c_str());
    std::abort();
  }
  return 0;
}
