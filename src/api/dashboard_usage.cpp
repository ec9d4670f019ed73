// Drawing the usage charts: a bar per hour for its peak, the seat limit as a line, a
// mark over every hour with denied checkouts.
#include "api/dashboard_usage.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tmpl/template.hpp"
#include "usage/files.hpp"

namespace api {

namespace {

// Each hour takes 4 units of width, but bars are drawn kBarWidth - 1 wide, so one unit of gap
// separates neighbouring hours.
constexpr int kBarWidth = 4;
// Values are scaled into these 100 units, so a bar's height is its share of the scale's top, in
// percent.
constexpr int kPlotHeight = 100;
// The denial circles sit at cy 6 with radius 3, so they fill units 0 to 9 of this band and never
// overlap the bars below.
constexpr int kTop = 12;  // room for the denial marks

void escaped(std::string& out, std::string_view s) {
  tmpl::AppendHTMLEscaped(out, s);
}

// Formats into a 256-byte stack buffer. snprintf always terminates the text, so the returned
// string ends at the buffer's limit.
std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

}  // namespace

// Width grows with the number of buckets: for example, 168 hourly buckets give 672 units across
// and 112 units of height.
std::string usageChartSVG(const usage::ProductUsage& u, int64_t seatLimit) {
  const int n = static_cast<int>(u.buckets.size());
  const int width = n * kBarWidth;
  const int height = kTop + kPlotHeight;
  // The scale's top is the larger of the limit and the weekly peak, so both the limit line and the
  // tallest bar fit. The floor of 1 keeps y() from dividing by zero when both are 0.
  int64_t top = std::max<int64_t>({seatLimit, u.total.peakInUse, 1});
  // Maps a value to an SVG y, where 0 is the plot's bottom (112) and top is 12. With top 20, a
  // value of 5 gives 12 + 100 - 25 = 87.
  auto y = [&](int64_t v) { return kTop + kPlotHeight - static_cast<int>(v * kPlotHeight / top); };
  // The week's denials are summed over every entry in total.denials, for the data-denials
  // attribute on the root.
  int64_t denied = 0;
  for (int64_t d : u.total.denials)
    denied += d;

  std::string out;
  out +=
      fmt("<svg class=\"usage-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" "
          "height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" data-peak=\"%lld\" data-limit=\"%lld\" "
          "data-denials=\"%lld\" aria-label=\"",
          width, height, width, height, static_cast<long long>(u.total.peakInUse),
          static_cast<long long>(seatLimit), static_cast<long long>(denied));
  // The label goes into both aria-label and <title>. It is escaped each time because it carries
  // the product name.
  std::string label = "Peak seats in use per hour, last 7 days, " + u.product + ": " +
                      std::to_string(u.total.peakInUse) + " of " + std::to_string(seatLimit);
  escaped(out, label);
  out += "\"><title>";
  escaped(out, label);
  out += "</title>";
  // A grey background covers only the plot area, below the denial band.
  out += fmt("<rect x=\"0\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f4f6f8\"/>", kTop, width,
             kPlotHeight);
  for (int i = 0; i < n; ++i) {
    const auto& b = u.buckets[i];
    int64_t bucketDenials = 0;
    for (int64_t d : b.denials)
      bucketDenials += d;
    // The tooltip shows the bucket's start in local time.
    const std::string start = base::FormatRFC3339(base::InLocal(b.start));
    // Hours with a peak of 0 draw no bar at all, not a zero-height rect.
    if (b.peakInUse > 0) {
      out +=
          fmt("<rect class=\"usage-peak\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
              "fill=\"#3b82f6\" data-peak=\"%lld\"><title>",
              i * kBarWidth, y(b.peakInUse), kBarWidth - 1, kTop + kPlotHeight - y(b.peakInUse),
              static_cast<long long>(b.peakInUse));
      escaped(out, start + ": peak " + std::to_string(b.peakInUse));
      out += "</title></rect>";
    }
    if (bucketDenials > 0) {
      // The circle is centred over its hour's column: hour i has cx i*4 + 2.
      out +=
          fmt("<circle class=\"usage-denied\" cx=\"%d\" cy=\"6\" r=\"3\" fill=\"#dc2626\" "
              "data-denials=\"%lld\"><title>",
              i * kBarWidth + kBarWidth / 2, static_cast<long long>(bucketDenials));
      escaped(out, start + ": " + std::to_string(bucketDenials) + " denied");
      out += "</title></circle>";
    }
  }
  // A limit of 0 or less draws no line. The limit still counts toward the scale's top above.
  if (seatLimit > 0) {
    out +=
        fmt("<line class=\"usage-limit\" x1=\"0\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#dc2626\" "
            "stroke-dasharray=\"4 2\"/>",
            y(seatLimit), width, y(seatLimit));
  }
  out += "</svg>";
  return out;
}

// Holds one entry only. A hit needs a stored replay whose key equals `key` exactly.
std::shared_ptr<const usage::Replayed> UsageReplayCache::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  return replayed_ && key_ == key ? replayed_ : nullptr;
}

// Replaces whatever was kept before. Callers holding the old shared_ptr keep it alive on their
// own.
void UsageReplayCache::Keep(std::string key, std::shared_ptr<const usage::Replayed> replayed) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
  replayed_ = std::move(replayed);
}

std::map<std::string, usage::ProductUsage> lastWeekUsage(usage::SeatLog& log,
                                                         const std::vector<std::string>& products,
                                                         const base::Time& now,
                                                         UsageReplayCache& cache,
                                                         const std::string& logState) {
  std::map<std::string, usage::ProductUsage> out;
  const base::Date today = base::LocalDate(now.wall);
  // Covers kDefaultDays local days ending today, inclusive. For 7, that is six days back through
  // today, at hourly steps.
  usage::ReportQuery q{"", base::AddDays(today, 1 - usage::kDefaultDays), today, usage::Step::Hour};
  // The replay is kept under the files (their paths name the folder) and the days.
  std::string key;
  // Without a log state there is no key, and nothing is looked up or kept.
  if (!logState.empty()) {
    // The range's first local midnight names both its days and the zone they are in.
    key = std::to_string(base::LocalMidnight(q.from).time_since_epoch().count()) + '\n' + logState;
  }
  std::shared_ptr<const usage::Replayed> replayed;
  if (!key.empty()) replayed = cache.Find(key);
  if (!replayed) {
    auto fresh = usage::ReplayRange(log, q);
    // A failed replay returns an empty map and leaves the cache untouched.
    if (!fresh) return out;
    replayed = std::make_shared<const usage::Replayed>(std::move(*fresh));
    if (!key.empty()) cache.Keep(std::move(key), replayed);
  }
  // Only the replay is shared. Compute runs on every call with this call's time and product list.
  auto report = usage::Compute(*replayed, q, now.wall, products);
  for (auto& p : report.products) {
    // The name is copied before p is moved into the map, so the key never comes from a moved-from
    // product.
    std::string name = p.product;
    out.emplace(std::move(name), std::move(p));
  }
  return out;
}

std::string usageLogState(const std::string& dir) {
  std::string out;
  auto files = usage::ListLogFiles(dir);
  if (!files) return out;
  for (const auto& f : *files) {
    std::error_code sizeError, timeError;
    // The error_code overloads report failures instead of throwing.
    const auto size = std::filesystem::file_size(f.path, sizeError);
    const auto changed = std::filesystem::last_write_time(f.path, timeError);
    // A file that cannot be looked at leaves nothing to compare: no state, no reuse.
    if (sizeError || timeError) return {};
    out += f.path;
    out += ' ';
    out += std::to_string(size);
    out += ' ';
    // Only raw file-clock ticks are written. The text is compared, never turned back into a time.
    out += std::to_string(changed.time_since_epoch().count());
    out += '\n';
  }
  return out;
}

}  // namespace api
