// Files of src/api/resources, compiled into the program at build time.
#pragma once

#include <string_view>

namespace api::resources {

// Named after the files by the build.
// NOLINTBEGIN(readability-identifier-naming)
extern const std::string_view dashboard_html;
extern const std::string_view logo_svg;
// NOLINTEND(readability-identifier-naming)

}  // namespace api::resources
