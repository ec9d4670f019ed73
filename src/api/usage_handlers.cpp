// GET /v1/usage: the seat log's report for a product (or all) over a range of local
// days, by hour or day, as JSON or CSV.
#include <boost/url/parse.hpp>

#include "api/server.hpp"
#include "store/errors.hpp"
#include "usage/report.hpp"

namespace api {

namespace {

// The first value of each report parameter; the others are not looked at.
struct usageParams {
  std::string product, from, to, step, format;
};

bool readParams(std::string_view target, usageParams& p) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  struct {
    std::string_view name;
    std::string* value;
    bool seen = false;
  } wanted[] = {{"product", &p.product},
                {"from", &p.from},
                {"to", &p.to},
                {"step", &p.step},
                {"format", &p.format}};
  for (const auto& param : url->params()) {
    for (auto& w : wanted) {
      if (w.seen || param.key != w.name) continue;
      *w.value = param.value;
      w.seen = true;
    }
  }
  return true;
}

}  // namespace

void Server::handleUsage(const http::Request& r, http::Response& w) {
  usageParams p;
  if (!readParams(r.target, p)) return writeError(w, 400, "invalid query");
  const base::Time now = base::Now();
  auto query = usage::ParseReportQuery(p.product, p.from, p.to, p.step, base::LocalDate(now.wall));
  if (!query) return writeError(w, 400, query.error().text());
  if (!p.format.empty() && p.format != "csv" && p.format != "json") {
    return writeError(w, 400, "invalid format: want csv or json");
  }
  // Every seat change made before this request, on any server that shares the log.
  auto replayed = usage::ReplayRange(*options_.usage, *query);
  if (!replayed) {
    // The database that holds a shared seat log is down: the same answer as the lease
    // operations give meanwhile, with what failed.
    const int status = base::Is(replayed.error(), store::ErrStoreUnavailable) ? 503 : 500;
    return writeError(w, status, "read usage log: " + replayed.error().text());
  }
  // Every configured product has its rows, used or not.
  std::vector<std::string> configured;
  if (license::ProductMapPtr current = products()) {
    for (const auto& [name, pool] : *current)
      configured.push_back(name);
  }
  auto report = usage::Compute(*replayed, *query, now.wall, configured);
  if (p.format == "csv") {
    w.status = 200;
    w.SetHeader("Content-Type", "text/csv; charset=utf-8");
    w.SetHeader("Content-Disposition", "attachment; filename=\"usage.csv\"");
    w.body = usage::ReportCSV(report);
    return;
  }
  writeJSON(w, 200, usage::ReportJSON(report));
}

}  // namespace api
