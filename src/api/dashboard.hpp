// The dashboard page: its template is checked once at program start.
#pragma once

#include <string>

#include "api/dashboard_view.hpp"
#include "base/error.hpp"

namespace api {

// Compiles the page template; fails when it names an unknown field or puts a value
// where it cannot be escaped safely. The program calls it once before serving.
base::Status checkDashboardTemplate();

// Renders the page for `data` (the template must have compiled).
std::string renderDashboard(const dashboardData& data);

}  // namespace api
