// Files of src/api/resources, compiled into the program at build time.
#pragma once

#include <string_view>

namespace api::resources {

extern const std::string_view dashboard_html;
extern const std::string_view logo_svg;

}  // namespace api::resources
