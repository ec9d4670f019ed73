// The dashboard page: its template is checked once when the serve command starts.
#pragma once

#include <string>

#include "api/dashboard_view.hpp"
#include "base/error.hpp"

namespace api {

// Compiles the page template; fails when it names an unknown field or puts a value
// where it cannot be escaped safely. The serve command calls it before anything else, so
// that a broken template stops it at once rather than failing page by page; a unit test
// runs it on every build.
base::Status checkDashboardTemplate();

// Renders the page for `data` (the template must have compiled).
std::string renderDashboard(const dashboardData& data);

}  // namespace api
