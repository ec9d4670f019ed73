// The report arithmetic and its two written forms.
#include "usage/report.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "base/json.hpp"
#include "usage/files.hpp"
#include "usage/seat_log.hpp"

namespace usage {

namespace {

// 3600 seconds times 1e9 nanoseconds.
constexpr double kNanosPerHour = 3600e9;

// Bucket boundaries: local midnights, and every hour between them for hourly steps.
std::vector<base::SysNanos> boundaries(const ReportQuery& q) {
  // Hours are added in absolute time from each local midnight until the next, so a 23-hour
  // daylight-saving day gets 23 hourly buckets. For from == to with hourly steps on a 24-hour day
  // there are 25 boundaries and 24 buckets. The loop needs from <= to, or it never reaches q.to.
  std::vector<base::SysNanos> b;
  for (base::Date d = q.from;; d = base::AddDays(d, 1)) {
    const base::SysNanos start(base::LocalMidnight(d));
    const base::SysNanos next(base::LocalMidnight(base::AddDays(d, 1)));
    b.push_back(start);
    if (q.step == Step::Hour) {
      for (auto t = start + std::chrono::hours(1); t < next; t += std::chrono::hours(1)) {
        b.push_back(t);
      }
    }
    if (d == q.to) {
      b.push_back(next);
      break;
    }
  }
  return b;
}

// Stops once kMaxBuckets days are passed, so a huge range is rejected without walking all of it.
// It counts 24 hours per day; e.g. 401 days hourly is 9624 > 9600 and is refused.
int64_t countBuckets(const ReportQuery& q) {
  int64_t days = 0;
  for (base::Date d = q.from;; d = base::AddDays(d, 1)) {
    ++days;
    if (d == q.to || days > kMaxBuckets) break;
  }
  return q.step == Step::Hour ? days * 24 : days;
}

}  // namespace

base::Result<Replayed> ReplayRange(const EventReader& read, const ReportQuery& query) {
  // Keeping from the local midnight of `from` drops intervals that ended before the range and
  // earlier denials. The events before `from` still reopen the leases held when the range began.
  Replayer r(base::SysNanos(base::LocalMidnight(query.from)), query.product);
  // A read error discards whatever was replayed so far.
  if (auto st = read(query.from, query.to, [&](const EventView& e) { r.Add(e); }); !st) {
    return base::Fail(st.error());
  }
  return r.Finish();
}

base::Result<Replayed> ReplayRange(SeatLog& log, const ReportQuery& query) {
  return ReplayRange(
      [&](base::Date from, base::Date to, const std::function<void(const EventView&)>& fn) {
        return log.Read(from, to, fn);
      },
      query);
}

base::Result<Replayed> ReplayRange(const std::string& dir, const ReportQuery& query) {
  return ReplayRange(
      [&](base::Date from, base::Date to, const std::function<void(const EventView&)>& fn) {
        return ForEachEvent(dir, from, to, fn);
      },
      query);
}

std::string_view StepName(Step s) {
  return s == Step::Hour ? "hour" : "day";
}

double BucketStats::SeatHours() const {
  return static_cast<double>(seatNanos) / kNanosPerHour;
}

// Seat-time divided by bucket length: 3 seat-hours in a one-hour bucket average 3.0 seats. A zero
// or negative span gives 0.
double BucketStats::AverageInUse() const {
  const auto span = (end - start).count();
  return span > 0 ? static_cast<double>(seatNanos) / static_cast<double>(span) : 0;
}

base::Result<ReportQuery> ParseReportQuery(std::string_view product, std::string_view from,
                                           std::string_view to, std::string_view step,
                                           base::Date today) {
  ReportQuery q;
  q.product = std::string(product);
  // `to` defaults to today and is settled first, so a missing `from` is counted back from the `to`
  // given.
  q.to = today;
  if (!to.empty()) {
    auto d = base::ParseDate(to);
    if (!d) return base::Fail("invalid to: want a date as YYYY-MM-DD");
    q.to = *d;
  }
  // 1 - 7 = -6 days back, so the default range holds seven days including `to`.
  q.from = base::AddDays(q.to, 1 - kDefaultDays);
  if (!from.empty()) {
    auto d = base::ParseDate(from);
    if (!d) return base::Fail("invalid from: want a date as YYYY-MM-DD");
    q.from = *d;
  }
  if (q.to < q.from) return base::Fail("invalid from: after to");
  // An absent step means hourly buckets.
  if (step.empty() || step == "hour") {
    q.step = Step::Hour;
  } else if (step == "day") {
    q.step = Step::Day;
  } else {
    return base::Fail("invalid step: want hour or day");
  }
  if (countBuckets(q) > kMaxBuckets) {
    return base::Fail("invalid from: the range holds more than " + std::to_string(kMaxBuckets) +
                      " buckets");
  }
  return q;
}

Report Compute(const Replayed& log, const ReportQuery& query, base::SysNanos now,
               const std::vector<std::string>& products) {
  Report r{query, {}};
  // boundaries() loops forever on a reversed range, so the query must come from ParseReportQuery
  // or keep from <= to.
  const std::vector<base::SysNanos> b = boundaries(query);
  const std::size_t n = b.size() - 1;
  const base::SysNanos rangeStart = b.front();
  // Intervals still held (end at max) are cut at `now`, kept within [rangeStart, last boundary].
  // For a range ending tomorrow, read at noon today, nothing after noon counts.
  const base::SysNanos rangeEnd = std::min(b.back(), std::max(now, rangeStart));
  // The index of the last boundary at or before t; meaningful only for rangeStart <= t < b.back().
  auto bucketOf = [&](base::SysNanos t) {
    return static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), t) - b.begin()) - 1;
  };

  struct Work {
    ProductUsage usage;
    // Seat changes inside the range: (time, +1 or -1).
    std::vector<std::pair<base::SysNanos, int>> changes;
    std::vector<std::vector<uint32_t>> bucketUsers;
    std::vector<std::pair<std::string, int64_t>> userNanos;  // by user ID
    std::unordered_map<std::string, uint32_t> userIDs;
  };
  std::map<std::string, Work, std::less<>> work;
  // Gives null for products the query filters out and creates a product's n empty buckets when it
  // is first seen. The std::map keeps products sorted by name in the output.
  auto product = [&](const std::string& name) -> Work* {
    if (!query.product.empty() && name != query.product) return nullptr;
    auto it = work.find(name);
    if (it == work.end()) {
      it = work.emplace(name, Work{}).first;
      Work& w = it->second;
      w.usage.product = name;
      w.usage.buckets.resize(n);
      w.bucketUsers.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        w.usage.buckets[i].start = b[i];
        w.usage.buckets[i].end = b[i + 1];
      }
    }
    return &it->second;
  };
  // Products created here are listed even with no interval or denial.
  if (!query.product.empty()) product(query.product);
  for (const auto& p : products)
    product(p);

  for (const auto& in : log.intervals) {
    const base::SysNanos s = std::max(in.start, rangeStart);
    const base::SysNanos e = std::min(in.end, rangeEnd);
    // Intervals wholly outside the range, or cut to nothing by `now`, add nothing.
    if (s >= e) continue;
    Work* w = product(in.product);
    if (w == nullptr) continue;
    w->changes.emplace_back(s, +1);
    w->changes.emplace_back(e, -1);
    auto found = w->userIDs.find(in.user);
    if (found == w->userIDs.end()) {
      // User IDs are dense, in first-seen order, so they index userNanos directly.
      found = w->userIDs.emplace(in.user, static_cast<uint32_t>(w->userIDs.size())).first;
      w->userNanos.emplace_back(in.user, 0);
    }
    const uint32_t uid = found->second;
    w->userNanos[uid].second += (e - s).count();
    // Walks each bucket the cut interval overlaps. 10:30 to 12:15 adds 30, 60 and 15 minutes to
    // the 10, 11 and 12 o'clock buckets and lists the user in all three.
    for (std::size_t k = bucketOf(s); k < n && b[k] < e; ++k) {
      const auto overlap = std::min(e, b[k + 1]) - std::max(s, b[k]);
      w->usage.buckets[k].seatNanos += overlap.count();
      w->bucketUsers[k].push_back(uid);
    }
  }
  for (const auto& d : log.denials) {
    // Denials are bounded by the last boundary, not by `now`.
    if (d.at < rangeStart || d.at >= b.back()) continue;
    const int reason = DenialIndex(d.reason);
    // A reason outside kDenialReasons is not counted.
    if (reason < 0) continue;
    Work* w = product(d.product);
    if (w == nullptr) continue;
    w->usage.buckets[bucketOf(d.at)].denials[reason]++;
  }

  for (auto& [name, w] : work) {
    ProductUsage& u = w.usage;
    // Peaks: a sweep over the seat changes, ends before starts at the same instant (a
    // seat given back and taken at once is never two seats).
    std::sort(w.changes.begin(), w.changes.end());
    int64_t inUse = 0;
    std::size_t k = 0;
    for (const auto& [t, delta] : w.changes) {
      // Each bucket the sweep enters starts its peak at the count carried in. A bucket with no
      // changes of its own keeps that count.
      while (k + 1 < n && t >= b[k + 1]) {
        ++k;
        u.buckets[k].peakInUse = inUse;
      }
      inUse += delta;
      if (delta < 0 && t == b[k]) {
        // A seat given back right at the bucket's start was never held in it; ends come
        // before starts at one instant, so only the carried count is corrected here.
        u.buckets[k].peakInUse = inUse;
      } else if (t < b[k + 1]) {
        // A change exactly at the next boundary is not counted in the bucket that ends there.
        u.buckets[k].peakInUse = std::max(u.buckets[k].peakInUse, inUse);
      }
    }
    u.total.start = rangeStart;
    u.total.end = b.back();
    for (std::size_t i = 0; i < n; ++i) {
      BucketStats& s = u.buckets[i];
      auto& users = w.bucketUsers[i];
      std::sort(users.begin(), users.end());
      // Sorting then unique collapses the user listed once per overlapping interval. A user with
      // three intervals in one hour counts once.
      s.distinctUsers = std::unique(users.begin(), users.end()) - users.begin();
      u.total.peakInUse = std::max(u.total.peakInUse, s.peakInUse);
      u.total.seatNanos += s.seatNanos;
      for (std::size_t j = 0; j < s.denials.size(); ++j)
        u.total.denials[j] += s.denials[j];
    }
    // Every user here has nonzero seat-time in the range, so the count of users is the range's
    // distinct users.
    u.total.distinctUsers = static_cast<int64_t>(w.userNanos.size());
    // Sorts by user name, so the per-user rows are in name order.
    std::sort(w.userNanos.begin(), w.userNanos.end());
    u.userSeatNanos = std::move(w.userNanos);
    r.products.push_back(std::move(u));
  }
  return r;
}

namespace {

// Fields shared by the total and each bucket; denials are keyed by reason name in kDenialReasons
// order.
void writeStats(base::json::Writer& w, const BucketStats& s) {
  w.Key("peak_in_use").Int(s.peakInUse);
  w.Key("average_in_use").Number(s.AverageInUse());
  w.Key("seat_hours").Number(s.SeatHours());
  w.Key("denials").BeginObject();
  for (std::size_t j = 0; j < s.denials.size(); ++j) {
    w.Key(kDenialReasons[j]).Int(s.denials[j]);
  }
  w.EndObject();
  w.Key("distinct_users").Int(s.distinctUsers);
}

// Local time with its offset, matching the local-day buckets.
std::string stamp(base::SysNanos t) {
  return base::FormatRFC3339(base::InLocal(t));
}

void number(std::string& out, double v) {
  base::json::AppendNumber(out, v);
}

// One CSV field: quoted when it holds a separator, a quote or a line end; a text that a
// spreadsheet would run as a formula is kept as text with a leading apostrophe.
void field(std::string& out, std::string_view v) {
  std::string s;
  // The apostrophe is added before the quoting test. "-5" becomes '-5 unquoted, while "=a,b"
  // becomes "'=a,b" in quotes.
  if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) {
    s += '\'';
  }
  s += v;
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // A quote inside a quoted field is doubled.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// One object holding the query's dates and step, then per product: the totals, seat-hours per
// user, and each bucket's stats with its start and end.
std::string ReportJSON(const Report& r) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject()
      .Key("from")
      .String(FormatDate(r.query.from))
      .Key("to")
      .String(FormatDate(r.query.to))
      .Key("step")
      .String(StepName(r.query.step))
      .Key("products")
      .BeginArray();
  for (const auto& p : r.products) {
    w.BeginObject().Key("product").String(p.product);
    writeStats(w, p.total);
    w.Key("users").BeginArray();
    for (const auto& [user, nanos] : p.userSeatNanos) {
      w.BeginObject()
          .Key("user")
          .String(user)
          .Key("seat_hours")
          .Number(static_cast<double>(nanos) / kNanosPerHour)
          .EndObject();
    }
    w.EndArray();
    w.Key("buckets").BeginArray();
    for (const auto& s : p.buckets) {
      w.BeginObject().Key("start").String(stamp(s.start)).Key("end").String(stamp(s.end));
      writeStats(w, s);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

std::string ReportCSV(const Report& r) {
  std::string out =
      "product,start,end,user,peak_in_use,average_in_use,seat_hours,denials_no_seats,"
      "denials_expired,denials_not_authorized,denials_unknown_product,distinct_users\r\n";
  for (const auto& p : r.products) {
    for (const auto& s : p.buckets) {
      field(out, p.product);
      out += ',';
      out += stamp(s.start);
      out += ',';
      out += stamp(s.end);
      // The user column stays empty on bucket rows.
      out += ",,";
      out += std::to_string(s.peakInUse);
      out += ',';
      number(out, s.AverageInUse());
      out += ',';
      number(out, s.SeatHours());
      // The denial columns follow the array's order, which must match the header's four names.
      for (int64_t d : s.denials) {
        out += ',';
        out += std::to_string(d);
      }
      out += ',';
      out += std::to_string(s.distinctUsers);
      out += "\r\n";
    }
  }
  for (const auto& p : r.products) {
    for (const auto& [user, nanos] : p.userSeatNanos) {
      field(out, p.product);
      out += ',';
      out += stamp(p.total.start);
      out += ',';
      out += stamp(p.total.end);
      out += ',';
      field(out, user);
      // Peak and average stay empty, then seat_hours. The five trailing commas leave the four
      // denial columns and distinct_users empty.
      out += ",,,";
      number(out, static_cast<double>(nanos) / kNanosPerHour);
      out += ",,,,,\r\n";
    }
  }
  return out;
}

}  // namespace usage
