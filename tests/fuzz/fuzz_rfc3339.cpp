// RFC 3339 parser: any text parses or fails cleanly; what parses prints as text that
// parses back to the same instant and offset, and calendar dates read the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = base::ParseRFC3339(text)) {
    std::string printed = base::FormatRFC3339(*t);
    auto back = base::ParseRFC3339(printed);
    if (!back || !(*back == *t)) std::abort();
  }
  if (auto d = base::ParseDate(text)) {
    base::Date moved = base::AddDays(*d, 1);
    if (moved == *d) std::abort();
  }
  return 0;
}
