// The usage command: the seat log's report from a running server, as a table or as the
// server's CSV.
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdio>
#include <iostream>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "cli/client.hpp"
#include "cli/commands.hpp"

namespace cli {

namespace {

// Builds the usage URL from the server base with trailing slashes dropped, then adds each
// non-empty parameter as name=value. Values are percent-encoded except unreserved characters;
// names go in as they are. The first kept parameter takes '?' and later ones '&', so params
// {from:"", step:"day"} add "/v1/usage?step=day" after the base.
std::string usageURL(const std::string& server, const Payload& params) {
  std::string url = trimTrailingSlashes(server) + "/v1/usage";
  char sep = '?';
  for (const auto& [name, value] : params) {
    if (value.empty()) continue;
    url += sep;
    url += name;
    url += '=';
    url += boost::urls::encode(value, boost::urls::unreserved_chars);
    sep = '&';
  }
  return url;
}

// A number in its shortest exact form (2.25, 0.3333333333333333), so the table holds
// the report's own values.
std::string num(const boost::json::value* v) {
  // Missing or non-numeric fields print as "-", so a report without a field still fills its
  // column.
  if (v == nullptr || !v->is_number()) return "-";
  std::string out;
  // int64 values print as integers; unsigned and double values go through to_number<double> and
  // AppendNumber.
  if (v->is_int64()) {
    base::json::AppendInt(out, v->get_int64());
  } else {
    base::json::AppendNumber(out, v->to_number<double>());
  }
  return out;
}

// One row of the table: the values of a bucket or of the totals.
void row(std::ostream& out, const std::string& label, const boost::json::object& s) {
  // The widths match the header in printTable. snprintf cuts a longer line at the buffer size
  // rather than writing past it.
  char line[512];
  const auto* d = s.if_contains("denials");
  const boost::json::object empty;
  // A bucket without a denials object reads its four denial columns from an empty object, so they
  // show "-".
  const auto& denials = d != nullptr && d->is_object() ? d->get_object() : empty;
  std::snprintf(
      line, sizeof line, "%-27s %5s %9s %10s %8s %7s %14s %15s %5s\n", label.c_str(),
      num(s.if_contains("peak_in_use")).c_str(), num(s.if_contains("average_in_use")).c_str(),
      num(s.if_contains("seat_hours")).c_str(), num(denials.if_contains("no_seats")).c_str(),
      num(denials.if_contains("expired")).c_str(),
      num(denials.if_contains("not_authorized")).c_str(),
      num(denials.if_contains("unknown_product")).c_str(),
      num(s.if_contains("distinct_users")).c_str());
  out << line;
}

// Keeps a bucket in the table only when its peak or any denial count is above zero. Values are
// read as doubles, so 0.0 and negatives count as idle and non-numeric values are ignored.
bool active(const boost::json::object& b) {
  auto positive = [](const boost::json::value* v) {
    return v != nullptr && v->is_number() && v->to_number<double>() > 0;
  };
  if (positive(b.if_contains("peak_in_use"))) return true;
  if (const auto* d = b.if_contains("denials"); d != nullptr && d->is_object()) {
    for (const auto& kv : d->get_object()) {
      if (positive(&kv.value())) return true;
    }
  }
  return false;
}

// A missing or non-string field gives an empty string, so the heading still prints.
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The report as a table per product: its buckets with any use or denial, the totals,
// and seat-hours per user.
void printTable(const boost::json::object& report, std::ostream& out) {
  out << "Usage from " << text(report, "from") << " to " << text(report, "to") << " by "
      << text(report, "step") << "\n";
  const auto* products = report.if_contains("products");
  // A report without a products array prints only the heading line.
  if (products == nullptr || !products->is_array()) return;
  for (const auto& pv : products->get_array()) {
    if (!pv.is_object()) continue;
    const auto& p = pv.get_object();
    out << "\nProduct " << text(p, "product") << "\n";
    char head[512];
    std::snprintf(head, sizeof head, "%-27s %5s %9s %10s %8s %7s %14s %15s %5s\n", "START", "PEAK",
                  "AVERAGE", "SEAT_HOURS", "NO_SEATS", "EXPIRED", "NOT_AUTHORIZED",
                  "UNKNOWN_PRODUCT", "USERS");
    out << head;
    if (const auto* buckets = p.if_contains("buckets"); buckets != nullptr && buckets->is_array()) {
      for (const auto& bv : buckets->get_array()) {
        if (bv.is_object() && active(bv.get_object())) {
          row(out, text(bv.get_object(), "start"), bv.get_object());
        }
      }
    }
    // The totals row reads the same fields from the product object itself and is printed even when
    // no bucket was active.
    row(out, "total", p);
    // The per-user section appears only when the users array has entries; entries that are not
    // objects are skipped.
    if (const auto* users = p.if_contains("users");
        users != nullptr && users->is_array() && !users->get_array().empty()) {
      out << "USER                        SEAT_HOURS\n";
      for (const auto& uv : users->get_array()) {
        if (!uv.is_object()) continue;
        char line[512];
        std::snprintf(line, sizeof line, "%-27s %10s\n", text(uv.get_object(), "user").c_str(),
                      num(uv.get_object().if_contains("seat_hours")).c_str());
        out << line;
      }
    }
  }
}

}  // namespace

// Parses the flags, fetches the report and prints it. Returns the parser's exit code, 1 when the
// fetch fails, else 0.
int cmdUsage(const Args& args) {
  base::FlagSet fs("usage");
  std::string server, product, from, to, step;
  bool csv = false;
  serverFlag(fs, &server);
  fs.String("product", &product, "", "report only this product (empty = every product)");
  fs.String("from", &from, "", "first day, YYYY-MM-DD (empty = six days before --to)");
  fs.String("to", &to, "", "last day, YYYY-MM-DD (empty = today)");
  fs.String("step", &step, "hour", "bucket size: hour or day");
  fs.Bool("csv", &csv, "print the report as CSV");
  // flagExit gives a negative value when parsing succeeded and the command should go on.
  if (int st = flagExit(fs.Parse(args)); st >= 0) return st;
  // usageURL drops empty values, so an unset --product, --from or --to is not sent at all.
  Payload params{{"product", product}, {"from", from}, {"to", to}, {"step", step}};
  if (csv) params["format"] = "csv";
  // The URL is built without a server; getFromServers receives the --server value separately.
  auto body = getFromServers(server, usageURL("", params));
  if (!body) {
    std::cerr << "Error: " << body.error().text() << "\n";
    return 1;
  }
  if (csv) {
    // With --csv the server's body is written unchanged.
    std::cout << *body;
    return 0;
  }
  auto report = parseNumbersAsDoubles(*body);
  // A body that does not parse as a JSON object is handed to printJSON as received, and the status
  // stays 0.
  if (!report || !report->is_object()) {
    printJSON(*body);
    return 0;
  }
  printTable(report->get_object(), std::cout);
  return 0;
}

}  // namespace cli
