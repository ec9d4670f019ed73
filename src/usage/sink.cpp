// What every form of the seat log's sink shares: the keyed hashes of names.
#include "usage/sink.hpp"

#include <array>

#include "base/secure.hpp"
#include "base/strings.hpp"
#include "usage/keyed_hash.hpp"

namespace usage {

void HashNames(const std::string& key, Event& e) {
  auto hash = [&](std::string& s) {
    if (s.empty()) return;
    s = KeyedHash(key, s).value_or(std::string());
  };
  hash(e.lease.user);
  hash(e.lease.machine_id);
  for (auto& l : e.leases) {
    hash(l.user);
    hash(l.machine_id);
  }
}

std::optional<std::string> NewHashKey() {
  std::array<unsigned char, 32> raw{};
  if (!base::RandomBytes(raw.data(), raw.size())) return std::nullopt;
  return base::Hex(raw.data(), raw.size());
}

}  // namespace usage
