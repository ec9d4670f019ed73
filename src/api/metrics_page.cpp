// The metrics page: fixed facts, per-product gauges computed on every request and the
// event counters, assembled in memory and sent in one write.
#include "api/metrics_page.hpp"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/status_records.hpp"
#include "license/license.hpp"

namespace api {

// Label values take the exposition format's own escapes (backslash, double quote, line
// feed) and nothing else: quoting escapes such as \t or \x01 are not valid there, and a
// scraper would reject the whole page for one product name that held a tab.
void appendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    // Only three bytes change. Tabs, other control bytes and non-ASCII bytes pass through
    // unchanged: a"b\c becomes "a\"b\\c" with its quotes.
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

void appendSecondsFixed6(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  // Rounded to the microsecond, as printing the seconds with six decimals does.
  uint64_t abs = negative ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Adding 500 ns rounds half up to the microsecond. For example, 1,234,567,500 ns gives 1,234,568
  // µs and prints 1.234568, and -1,500 ns gives 2 µs and prints -0.000002. Unsigned negation gives
  // the magnitude even for the most negative count.
  uint64_t micros = (abs + 500) / 1000;
  // The buffer holds a sign, at most 20 digits, the point and six decimals, so snprintf never
  // truncates.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%06" PRIu64, negative ? "-" : "", micros / 1000000,
                micros % 1000000);
  out += buf;
}

namespace {

// Writes the HELP and TYPE lines that open a metric family. The help text goes in as it stands,
// with no escaping.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, int64_t value) {
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// The value passes through appendLabelValue, so product names and reasons are quoted and escaped.
// Numbers are printed by std::to_string.
void labelled(std::string& out, std::string_view name, std::string_view label,
              std::string_view labelValue, int64_t value) {
  out += name;
  out += '{';
  out += label;
  out += '=';
  appendLabelValue(out, labelValue);
  out += "} ";
  out += std::to_string(value);
  out += '\n';
}

// License files refused by verification at the last load, by reason (only when vendor
// keys are configured, so the page is unchanged without them).
void appendRejectedFiles(std::string& out, const license::Verification::LoadOutcome& outcome) {
  // A blank line separates this family from the labelled denial lines that end the fixed part.
  out += '\n';
  header(out, "license_files_rejected", "gauge",
         "License files refused at the last load because their signature or binding failed.");
  // Every known reason gets a sample, zero included, so each series exists from the first scrape.
  // The rejected list is scanned once per reason.
  for (license::Rejection reason : license::kAllRejections) {
    int64_t n = 0;
    for (const auto& r : outcome.rejected)
      n += r.reason == reason ? 1 : 0;
    labelled(out, "license_files_rejected", "reason", license::RejectionName(reason), n);
  }
}

// The seat log's families: denials by product and reason, and the events it dropped.
void appendUsageMetrics(std::string& out, const usage::SeatLog& log) {
  out += '\n';
  header(out, "license_usage_denials_total", "counter",
         "Denied checkout attempts by product and reason.");
  // Each denial entry becomes one line with two labels, in the order Denials returns them.
  for (const auto& d : log.Denials()) {
    out += "license_usage_denials_total{product=";
    appendLabelValue(out, d.product);
    out += ",reason=";
    appendLabelValue(out, d.reason);
    out += "} ";
    out += std::to_string(d.count);
    out += '\n';
  }
  out += '\n';
  header(out, "license_usage_events_dropped_total", "counter",
         "Seat log events dropped because the queue was full or the write failed.");
  // Dropped events are a single unlabelled count.
  sample(out, "license_usage_events_dropped_total", log.Dropped());
}

}  // namespace

void Server::handleMetrics(const http::Request&, http::Response& w) {
  std::string out;
  // Reserves room up front so that most pages are built without reallocating.
  out.reserve(4096);

  header(out, "license_version", "gauge",
         "Current license format version supported by this server.");
  sample(out, "license_version", license::Version);
  out += '\n';
  header(out, "license_server_min_version", "gauge",
         "Minimum license format version accepted by this server.");
  sample(out, "license_server_min_version", license::MinVersion);
  out += '\n';
  header(out, "license_server_uptime_seconds", "gauge", "Time since server start.");
  out += "license_server_uptime_seconds ";
  // Uptime runs from the startTime that NewMetrics recorded when the server was built.
  appendSecondsFixed6(out, base::Since(metrics->startTime, base::Now()));
  out += "\n\n";

  // One snapshot of the pools serves every family, so a reload midway cannot mix two license sets
  // in one page.
  license::ProductMapPtr products = this->products();
  base::SysNanos now = base::Now().wall;
  struct InUse {
    int64_t floating = 0;
    int64_t nodeLocked = 0;
  };
  // The counts of the store's state, shared with the other requests that read it.
  const auto groups = shared_.Groups(*Store);
  // A store failure answers with an error instead, and the partly built page is dropped.
  if (!groups) return writeStoreError(w, groups.error());
  const LeaseGroups& leases = **groups;
  // A product with no leases in the store counts as zero of each kind.
  auto countOf = [&](const std::string& product) {
    const ProductLeases* p = leases.Find(product);
    return p == nullptr ? InUse{} : InUse{p->floating, p->nodeLocked};
  };
  // Each family always gets its header. With no pools loaded the header stands alone with no
  // samples, and otherwise there is one sample per product in the map's order.
  auto perProduct = [&](std::string_view name, std::string_view help, auto value) {
    header(out, name, "gauge", help);
    if (products) {
      for (const auto& [product, pc] : *products) {
        labelled(out, name, "product", product, value(product, *pc));
      }
    }
    out += '\n';
  };
  perProduct("license_floating_seats_total", "Total floating seats configured.",
             [&](const std::string&, const license::ProductConfig& pc) {
               return pc.TotalFloatingSeats(now);
             });
  perProduct("license_floating_seats_in_use", "Floating seats currently checked out.",
             [&](const std::string& product, const license::ProductConfig&) {
               return countOf(product).floating;
             });
  perProduct("license_node_locked_machines_total", "Total node-locked machines configured.",
             [&](const std::string&, const license::ProductConfig& pc) {
               return nodeLockedMachineCount(pc, now);
             });
  perProduct("license_node_locked_in_use", "Node-locked machines currently checked out.",
             [&](const std::string& product, const license::ProductConfig&) {
               return countOf(product).nodeLocked;
             });
  perProduct("license_days_until_expiry", "Days until earliest license expiry per product.",
             [&](const std::string&, const license::ProductConfig& pc) {
               // The expiry and seat families are computed from the same wall-clock `now`, so they
               // agree with each other.
               return pc.DaysUntilEarliestExpiry(now);
             });

  header(out, "license_leases_active", "gauge", "Total active leases across all products.");
  // This counts all active leases in the grouped state, whatever their product.
  sample(out, "license_leases_active", static_cast<int64_t>(leases.total));
  out += '\n';

  const Metrics& m = *metrics;
  header(out, "license_checkouts_total", "counter", "Total successful checkouts.");
  labelled(out, "license_checkouts_total", "type", "floating", m.checkoutsFloating.load());
  labelled(out, "license_checkouts_total", "type", "node_locked", m.checkoutsNodeLocked.load());
  labelled(out, "license_checkouts_total", "type", "duplicate", m.checkoutsDuplicate.load());
  out += '\n';
  header(out, "license_checkins_total", "counter", "Total successful checkins.");
  sample(out, "license_checkins_total", m.checkins.load());
  out += '\n';
  header(out, "license_heartbeats_total", "counter", "Total successful heartbeats.");
  sample(out, "license_heartbeats_total", m.heartbeats.load());
  out += '\n';
  header(out, "license_force_releases_total", "counter", "Total force-release operations.");
  sample(out, "license_force_releases_total", m.forceReleases.load());
  out += '\n';
  header(out, "license_leases_reaped_total", "counter", "Total leases reaped by TTL expiry.");
  // Reaped leases are counted by the store itself, not by the server's metrics.
  sample(out, "license_leases_reaped_total", Store->ReapedTotal());
  out += '\n';
  header(out, "license_reloads_total", "counter", "Total license reloads.");
  sample(out, "license_reloads_total", m.reloads.load());
  out += '\n';
  header(out, "license_denied_total", "counter", "Total denied checkout attempts.");
  labelled(out, "license_denied_total", "reason", "no_seats", m.deniedNoSeats.load());
  labelled(out, "license_denied_total", "reason", "unauthorized", m.deniedUnauthorized.load());
  labelled(out, "license_denied_total", "reason", "expired", m.deniedExpired.load());
  // The rejection family appears only when verification is configured.
  if (Verification) appendRejectedFiles(out, *Verification->Current());
  if (options_.usage) appendUsageMetrics(out, *options_.usage);

  w.status = 200;
  w.SetHeader("Content-Type", std::string(kMetricsContentType));
  // The whole page is sent as one body, moved rather than copied.
  w.body = std::move(out);
}

}  // namespace api
