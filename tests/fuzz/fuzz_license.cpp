// License file reader: any text either decodes into a License or fails cleanly, and a
// decoded license answers its validity and date questions without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "license/license.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lic = license::ParseLicense(text);
  if (!lic) return 0;
  const base::SysNanos now{std::chrono::seconds(1767225600)};  // 2026-01-01
  (void)lic->Validate(now);
  (void)lic->ExpiryTime();
  (void)lic->DaysUntilExpiry(now);
  (void)lic->IsMachineAllowed("WS-1");
  (void)license::DaysUntil(lic->Expires, now);
  return 0;
}
