// The seat log: its line format, the writer's files, drops and retention, the replay
// and the report arithmetic.
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "unit/store_fixtures.hpp"
#include "usage/files.hpp"
#include "usage/replay.hpp"
#include "usage/report.hpp"
#include "usage/seat_log.hpp"

namespace {

using namespace std::chrono_literals;
using storetest::LogCapture;
using storetest::readAll;
using storetest::TempDir;
using storetest::writeAll;
using usage::Event;
using usage::LeaseRef;

// A day without a zone change in any zone the tests run in.
constexpr base::Date kDay{2026, 6, 10};

// Returns the instant sinceMidnight after local midnight of d, so at(3h) is 03:00 on kDay and
// at(24h + 5min) falls on the next day.
base::SysNanos at(std::chrono::nanoseconds sinceMidnight, base::Date d = kDay) {
  return base::SysNanos(base::LocalMidnight(d)) + sinceMidnight;
}

// Builds an event at local time t on kDay with an empty snapshot lease list; reason stays empty
// unless given.
Event ev(std::string_view kind, std::chrono::nanoseconds t, std::string product, LeaseRef l,
         std::string reason = "") {
  return Event{base::InLocal(at(t)),
               std::string(kind),
               std::move(product),
               std::move(l),
               std::move(reason),
               {},
               false};
}

// Every test lease gets machine m-<user> and type floating, so only id and user vary between
// leases.
LeaseRef lease(std::string id, std::string user) {
  return LeaseRef{std::move(id), std::move(user), "m-" + user, "floating"};
}

// Round trip through the line format by two readers: ParseEvents over the whole text, and ReadLine
// one line at a time into views.
TEST(UsageEvent, LinesReadBackAndBrokenLinesAreSkipped) {
  // An in_use snapshot carries its open leases in leases rather than in lease.
  Event snap = ev(usage::kInUse, 1h, "P", {});
  snap.leases = {lease("a", "alice"), lease("b", "bob")};
  const std::vector<Event> events = {
      ev(usage::kLeaseStart, 1h, "P", lease("a", "alice")),
      ev(usage::kLeaseEnd, 2h, "P", lease("a", "alice"), "reaped"),
      ev(usage::kDenied, 3h, "P<&>", {"", "bob", "m1", ""}, "no_seats"),
      snap,
  };
  std::string text;
  for (const auto& e : events)
    usage::AppendLine(text, e);
  // A foreign line in the middle and half a line at the end (a crash during a write).
  std::string mixed = text + "not json\n";
  usage::AppendLine(mixed, events[0]);
  // Cutting the last 10 bytes removes the final newline and part of the record, leaving a line
  // that must be skipped just like the foreign one.
  mixed.resize(mixed.size() - 10);
  auto back = usage::ParseEvents(mixed);
  // Only the four written events come back, in order; neither broken line yields an event.
  ASSERT_EQ(back.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(back[i].time.wall, events[i].time.wall) << i;
    EXPECT_EQ(back[i].event, events[i].event) << i;
    EXPECT_EQ(back[i].product, events[i].product) << i;
    EXPECT_EQ(back[i].lease.lease_id, events[i].lease.lease_id) << i;
    EXPECT_EQ(back[i].lease.user, events[i].lease.user) << i;
    EXPECT_EQ(back[i].reason, events[i].reason) << i;
  }
  ASSERT_EQ(back[3].leases.size(), 2u);
  EXPECT_EQ(back[3].leases[1].user, "bob");
  // Read in place (the escaped product takes the full JSON reader), the same events.
  std::vector<Event> inPlace;
  // One view is reused for every line, so its fields are copied into owned strings before the next
  // ReadLine.
  usage::EventView v;
  std::string_view rest = mixed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // For the last line nl is npos and substr takes the rest; ReadLine returns false for the
    // foreign and torn lines.
    if (usage::ReadLine(rest.substr(0, nl), v)) {
      // Machine and lease type stay empty here: only id and user are compared below.
      Event e{v.time,
              std::string(v.event),
              std::string(v.product),
              {std::string(v.lease.lease_id), std::string(v.lease.user), "", ""},
              std::string(v.reason),
              {},
              false};
      for (const auto& l : v.leases)
        e.leases.push_back({std::string(l.lease_id), std::string(l.user), "", ""});
      inPlace.push_back(std::move(e));
    }
    // Steps past the newline; with none left the loop ends.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  ASSERT_EQ(inPlace.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(inPlace[i].time.wall, events[i].time.wall) << i;
    EXPECT_EQ(inPlace[i].event, events[i].event) << i;
    EXPECT_EQ(inPlace[i].product, events[i].product) << i;
    EXPECT_EQ(inPlace[i].lease.user, events[i].lease.user) << i;
    EXPECT_EQ(inPlace[i].reason, events[i].reason) << i;
  }
  ASSERT_EQ(inPlace[3].leases.size(), 2u);
  EXPECT_EQ(inPlace[3].leases[1].lease_id, "b");
  // The members a reader of the file sees.
  auto first = boost::json::parse(text.substr(0, text.find('\n'))).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first)
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "product", "lease_id", "user",
                                            "machine_id", "lease_type"}));
}

// alice 00:30-02:00 (checkin), bob 01:00-01:30 (reaped), carol from 01:15, still held at
// 03:00; denials at 01:20 (no_seats) and 02:10 (expired); another product's lease.
std::vector<Event> scenario() {
  // Q's lease is in the list so that reports for P must leave it out.
  return {
      ev(usage::kLeaseStart, 30min, "P", lease("a", "alice")),
      ev(usage::kLeaseStart, 60min, "P", lease("b", "bob")),
      ev(usage::kLeaseStart, 60min, "Q", lease("q", "dave")),
      ev(usage::kLeaseStart, 75min, "P", lease("c", "carol")),
      ev(usage::kDenied, 80min, "P", {"", "erin", "m-erin", ""}, "no_seats"),
      ev(usage::kLeaseEnd, 90min, "P", lease("b", "bob"), "reaped"),
      ev(usage::kLeaseEnd, 120min, "P", lease("a", "alice"), "checkin"),
      ev(usage::kDenied, 130min, "P", {"", "erin", "m-erin", ""}, "expired"),
  };
}

// A one-day range, kDay to kDay, for one product.
usage::ReportQuery query(usage::Step step, std::string product = "P") {
  return usage::ReportQuery{std::move(product), kDay, kDay, step};
}

// now is 03:00, so carol's open lease counts until then and later hours stay empty.
TEST(UsageReport, HourlyPeaksSeatHoursDenialsAndUsersAreExact) {
  auto r = usage::Compute(usage::Replay(scenario()), query(usage::Step::Hour), at(3h));
  ASSERT_EQ(r.products.size(), 1u);
  const auto& p = r.products[0];
  ASSERT_EQ(p.buckets.size(), 24u);
  // Hour 1: alice 1.0, bob 0.5 (01:00-01:30) and carol 0.75 (01:15 on) make 2.25 seat-hours; all
  // three overlap 01:15-01:30 for a peak of 3; erin's no_seats denial at 01:20 fills the first
  // slot. Hour 2: carol alone for 1.0, and the expired denial at 02:10 in the second slot.
  struct Want {
    int64_t peak;
    double seatHours;
    std::array<int64_t, 4> denials;
    int64_t users;
  };
  // At 02:00 alice's end and nothing else: ends at a boundary never count in the next
  // hour.
  const Want want[] = {
      {1, 0.5, {0, 0, 0, 0}, 1},
      {3, 2.25, {1, 0, 0, 0}, 3},
      {1, 1.0, {0, 1, 0, 0}, 1},
      {0, 0.0, {0, 0, 0, 0}, 0},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& b = p.buckets[i];
    EXPECT_EQ(b.start, at(std::chrono::hours(i))) << i;
    EXPECT_EQ(b.peakInUse, want[i].peak) << i;
    EXPECT_DOUBLE_EQ(b.SeatHours(), want[i].seatHours) << i;
    // A one-hour bucket's average seat count equals its seat-hours.
    EXPECT_DOUBLE_EQ(b.AverageInUse(), want[i].seatHours) << i;
    EXPECT_EQ(b.denials, want[i].denials) << i;
    EXPECT_EQ(b.distinctUsers, want[i].users) << i;
  }
  EXPECT_EQ(p.total.peakInUse, 3);
  // 0.5 + 2.25 + 1.0; the denied erin is not among the three users.
  EXPECT_DOUBLE_EQ(p.total.SeatHours(), 3.75);
  EXPECT_EQ(p.total.distinctUsers, 3);
  // Per-user held time: alice 00:30-02:00, bob 01:00-01:30, carol 01:15 to now at 03:00.
  EXPECT_EQ(p.userSeatNanos, (std::vector<std::pair<std::string, int64_t>>{
                                 {"alice", std::chrono::nanoseconds(90min).count()},
                                 {"bob", std::chrono::nanoseconds(30min).count()},
                                 {"carol", std::chrono::nanoseconds(105min).count()}}));
}

// The empty product takes every product in the log, and the last argument adds configured ones
// that never appear.
TEST(UsageReport, DailyStepAndEveryProduct) {
  auto r =
      usage::Compute(usage::Replay(scenario()), query(usage::Step::Day, ""), at(3h), {"P", "R"});
  ASSERT_EQ(r.products.size(), 3u);  // P, Q (used), R (configured, unused)
  EXPECT_EQ(r.products[0].product, "P");
  ASSERT_EQ(r.products[0].buckets.size(), 1u);
  EXPECT_EQ(r.products[0].buckets[0].peakInUse, 3);
  EXPECT_DOUBLE_EQ(r.products[0].buckets[0].SeatHours(), 3.75);
  // The day bucket's average divides its 3.75 seat-hours by all 24 hours, although now is 03:00.
  EXPECT_DOUBLE_EQ(r.products[0].buckets[0].AverageInUse(), 3.75 / 24);
  EXPECT_EQ(r.products[1].product, "Q");
  EXPECT_DOUBLE_EQ(r.products[1].total.SeatHours(), 2.0);  // 01:00 to "now" at 03:00
  EXPECT_EQ(r.products[2].product, "R");
  EXPECT_EQ(r.products[2].total.peakInUse, 0);
}

TEST(UsageReport, RangeStartingWhileLeasesAreOpenUsesTheSnapshot) {
  // The day before: x starts at 22:00; the next day's file begins with the snapshot.
  const base::Date prev = base::AddDays(kDay, -1);
  std::vector<Event> events;
  // 22:00 on the previous day, before the queried range.
  Event start{base::InLocal(at(22h, prev)),
              std::string(usage::kLeaseStart),
              "P",
              lease("x", "xena"),
              "",
              {},
              false};
  events.push_back(start);
  // Only the snapshot at midnight and the end: the range alone must be exact.
  Event snap = ev(usage::kInUse, 0h, "P", {});
  snap.leases = {lease("x", "xena")};
  events.push_back(snap);
  events.push_back(ev(usage::kLeaseEnd, 90min, "P", lease("x", "xena"), "checkin"));
  // Run twice, with and without the previous day's start; both must give 1.5 seat-hours,
  // 00:00-01:30, since the midnight snapshot alone shows x open when the range starts.
  for (const auto& list : {events, std::vector<Event>(events.begin() + 1, events.end())}) {
    auto r = usage::Compute(usage::Replay(list), query(usage::Step::Hour), at(5h));
    ASSERT_EQ(r.products.size(), 1u);
    EXPECT_EQ(r.products[0].buckets[0].peakInUse, 1);
    EXPECT_DOUBLE_EQ(r.products[0].total.SeatHours(), 1.5);
    EXPECT_EQ(r.products[0].buckets[1].peakInUse, 1);
    // Bucket 1 covers the end at 01:30; bucket 2 has nothing held.
    EXPECT_EQ(r.products[0].buckets[2].peakInUse, 0);
  }
}

TEST(UsageReport, SnapshotEndsLeasesWhoseEndWasLost) {
  Event snap = ev(usage::kInUse, 2h, "P", {});
  snap.leases = {lease("b", "bob")};
  // A snapshot of Q with no leases at the same moment must leave P's leases alone, or bob would
  // stop at 02:00 too.
  Event other = ev(usage::kInUse, 2h, "Q", {});
  auto r = usage::Compute(
      usage::Replay({ev(usage::kLeaseStart, 1h, "P", lease("a", "alice")),
                     ev(usage::kLeaseStart, 1h, "P", lease("b", "bob")), snap, other}),
      query(usage::Step::Hour), at(3h));
  // alice's end was lost: the snapshot at 02:00 ends her lease, bob's goes on.
  EXPECT_DOUBLE_EQ(r.products[0].total.SeatHours(), 1.0 + 2.0);
  // Hour 2 holds only bob.
  EXPECT_EQ(r.products[0].buckets[2].peakInUse, 1);
}

// The strings are product, from, to and step, with today supplying the defaults.
TEST(UsageReport, QueryParameters) {
  const base::Date today{2026, 12, 16};
  auto q = usage::ParseReportQuery("", "", "", "", today);
  ASSERT_TRUE(q);
  // The default range is the seven days ending today, 10 through 16 December.
  EXPECT_EQ(q->from, (base::Date{2026, 12, 10}));
  EXPECT_EQ(q->to, today);
  EXPECT_EQ(q->step, usage::Step::Hour);
  struct Bad {
    const char* from;
    const char* to;
    const char* step;
    const char* message;
  };
  // 9600 hours is 400 days, so hourly steps from 2020 overflow, while the same range in days,
  // about 2500 buckets, passes below.
  const Bad bad[] = {
      {"2026-13-01", "", "", "invalid from: want a date as YYYY-MM-DD"},
      {"", "16.12.2026", "", "invalid to: want a date as YYYY-MM-DD"},
      {"2026-12-17", "2026-12-16", "", "invalid from: after to"},
      {"", "", "week", "invalid step: want hour or day"},
      {"2020-01-01", "", "hour", "invalid from: the range holds more than 9600 buckets"},
  };
  for (const auto& b : bad) {
    auto r = usage::ParseReportQuery("", b.from, b.to, b.step, today);
    ASSERT_FALSE(r) << b.message;
    // Each failure names the parameter and the rule in fixed text.
    EXPECT_EQ(r.error().text(), b.message);
  }
  EXPECT_TRUE(usage::ParseReportQuery("", "2020-01-01", "", "day", today));
}

// A product starting with = gets a leading apostrophe, and a user with a comma and quotes is
// quoted with its quotes doubled.
TEST(UsageReport, CSVHasAHeaderAndKeepsFormulasAsText) {
  std::vector<Event> events = {ev(usage::kLeaseStart, 0h, "=cmd", lease("a", "a,\"b\"")),
                               ev(usage::kLeaseEnd, 1h, "=cmd", lease("a", "a,\"b\""), "checkin")};
  auto csv =
      usage::ReportCSV(usage::Compute(usage::Replay(events), query(usage::Step::Day, ""), at(5h)));
  // Rows end in CRLF; the first row is the header.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "product,start,end,user,peak_in_use,average_in_use,seat_hours,denials_no_seats,"
            "denials_expired,denials_not_authorized,denials_unknown_product,distinct_users");
  EXPECT_NE(csv.find("\r\n'=cmd," + base::FormatRFC3339(base::InLocal(at(0h)))), std::string::npos);
  // A per-user row: only seat_hours is filled, 1 for the one hour held, and the other count
  // columns stay empty.
  EXPECT_NE(csv.find(",\"a,\"\"b\"\"\",,,1,,,,,\r\n"), std::string::npos) << csv;
}

// The writer against a real folder with a pinned clock.
struct Clock {
  std::mutex mu;
  // Starts at 10:00 on kDay; tests move it to change the day or hour.
  base::SysNanos now = at(10h);
  base::Time operator()() {
    std::lock_guard lock(mu);
    return base::InLocal(now);
  }
};

// An errorInterval of an hour means repeated write failures within one test give a single error
// record.
usage::SeatLog::Options options(const std::string& dir, std::shared_ptr<Clock> clock) {
  usage::SeatLog::Options o;
  o.dir = dir;
  // The function shares ownership of the clock, so the test can move time while the log runs.
  o.clock = [clock] { return (*clock)(); };
  o.errorInterval = 1h;
  return o;
}

// The leases passed to Open are the store's open leases, and the first snapshot lists them.
TEST(UsageLog, WritesDayFilesWithSnapshotsAndEndsLostLeasesAsPurged) {
  TempDir tmp;
  const std::string dir = tmp.file("usage");
  auto clock = std::make_shared<Clock>();
  {
    auto log = usage::SeatLog::Open(options(dir, clock), base::Logger::Discard(),
                                    {{"P", lease("a", "alice")}, {"P", lease("b", "bob")}});
    log->LeaseEnded("P", lease("a", "alice"), usage::kReasonCheckin);
    log->Denied("P", "carol", "m-c", usage::kReasonNoSeats);
    clock->now = at(24h + 5min);  // the next day: the file starts with a snapshot
    log->LeaseStarted("P", lease("c", "carol"));
    // The files are read only after Stop.
    log->Stop();
    EXPECT_EQ(log->Dropped(), 0);
  }
  auto day1 = usage::ParseEvents(readAll(dir + "/" + usage::FileName(kDay)));
  ASSERT_EQ(day1.size(), 3u);
  EXPECT_EQ(day1[0].event, "in_use");
  EXPECT_EQ(day1[0].leases.size(), 2u);
  EXPECT_EQ(day1[1].reason, "checkin");
  EXPECT_EQ(day1[2].event, "denied");
  // The next day's file opens with a snapshot of the one lease still open, b, before carol's
  // start.
  auto day2 = usage::ParseEvents(readAll(dir + "/" + usage::FileName(base::AddDays(kDay, 1))));
  ASSERT_EQ(day2.size(), 2u);
  EXPECT_EQ(day2[0].event, "in_use");
  ASSERT_EQ(day2[0].leases.size(), 1u);
  EXPECT_EQ(day2[0].leases[0].lease_id, "b");
  EXPECT_EQ(day2[1].event, "lease_start");

  // A restart whose store lost bob's lease: the log ends it as purged; a torn last line
  // left by a crash is closed off first.
  {
    // The fragment has no closing newline, the state a crash mid-write leaves.
    std::ofstream out(dir + "/" + usage::FileName(base::AddDays(kDay, 1)), std::ios::app);
    out << "{\"time\":\"20";
  }
  // The clock is still at 00:05 on the next day, so the reopened log writes to the same file; the
  // store now holds only c.
  auto log = usage::SeatLog::Open(options(dir, clock), base::Logger::Discard(),
                                  {{"P", lease("c", "carol")}});
  log->Stop();
  auto again = usage::ParseEvents(readAll(dir + "/" + usage::FileName(base::AddDays(kDay, 1))));
  // The two earlier events, then b's purged end and a fresh snapshot; the torn fragment yields no
  // event and does not swallow the next line.
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2].event, "lease_end");
  EXPECT_EQ(again[2].lease.lease_id, "b");
  EXPECT_EQ(again[2].reason, "purged");
  EXPECT_EQ(again[3].event, "in_use");
}

TEST(UsageLog, EventsReachTheFileWithoutWaitingForTheNextSnapshot) {
  TempDir tmp;
  auto clock = std::make_shared<Clock>();
  // No open leases, yet the opening snapshot is still written.
  auto log = usage::SeatLog::Open(options(tmp.path(), clock), base::Logger::Discard(), {});
  const std::string path = tmp.file(usage::FileName(kDay));
  auto lines = [&] { return usage::ParseEvents(readAll(path)).size(); };
  // Polls up to 500 times every 10 ms, five seconds in all, until n events are in the file.
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 500 && lines() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return lines();
  };
  EXPECT_EQ(waitFor(1), 1u);  // the first snapshot
  // An hour on, one record brings a snapshot and its event into the queue together.
  clock->now = at(11h);
  log->LeaseStarted("P", lease("a", "alice"));
  EXPECT_EQ(waitFor(3), 3u);
  log->Stop();
}

// Flush(timeout) returns true once every event queued before it is in the file.
TEST(UsageLog, FlushWaitsForWhatWasQueuedBeforeIt) {
  TempDir tmp;
  auto clock = std::make_shared<Clock>();
  auto log = usage::SeatLog::Open(options(tmp.path(), clock), base::Logger::Discard(), {});
  const std::string path = tmp.file(usage::FileName(kDay));
  auto events = [&] { return usage::ParseEvents(readAll(path)); };
  ASSERT_TRUE(log->Flush(10s));
  ASSERT_EQ(events().size(), 1u);  // the first snapshot
  log->LeaseStarted("P", lease("a", "alice"));
  log->Denied("P", "bob", "m-b", usage::kReasonNoSeats);
  ASSERT_TRUE(log->Flush(10s));
  auto after = events();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].event, "lease_start");
  EXPECT_EQ(after[2].event, "denied");
  // Nothing queued: nothing to wait for.
  EXPECT_TRUE(log->Flush(0s));
  log->Stop();
  // After Stop nothing remains queued, so Flush still succeeds at once.
  EXPECT_TRUE(log->Flush(0s));
}

TEST(UsageLog, AnUnwritableFolderDropsCountsAndReportsOnce) {
  TempDir tmp;
  // A plain file named file makes the folder path file/usage impossible to create.
  writeAll(tmp.file("file"), "x");
  auto clock = std::make_shared<Clock>();
  LogCapture logs;
  auto log = usage::SeatLog::Open(options(tmp.file("file") + "/usage", clock), logs.logger(), {});
  for (int i = 0; i < 5; ++i)
    log->Denied("P", "u", "m", usage::kReasonExpired);
  log->Stop();
  // The snapshot and five denials, reported by one ERROR record within the interval.
  EXPECT_EQ(log->Dropped(), 6);
  auto errors = logs.withMsg("usage events dropped");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("level").as_string(), "ERROR");
  EXPECT_GE(errors[0].at("dropped").as_int64(), 1);
  EXPECT_NE(storetest::str(errors[0].at("error")).find("usage"), std::string::npos);
  // The in-memory denial tally keeps all five in one entry even though none reached the disk.
  auto denials = log->Denials();
  ASSERT_EQ(denials.size(), 1u);
  EXPECT_EQ(denials[0].count, 5);
}

TEST(UsageLog, AFullQueueDropsEventsButNotTheSeatState) {
  TempDir tmp;
  auto clock = std::make_shared<Clock>();
  auto o = options(tmp.path(), clock);
  // A one-event queue makes drops likely whenever the writer lags.
  o.queueLimit = 1;
  auto log = usage::SeatLog::Open(o, base::Logger::Discard(), {});
  // However the writer keeps up, every event is either in the file or counted.
  for (int i = 0; i < 2000; ++i)
    log->LeaseStarted("P", lease(std::to_string(i), "u"));
  log->Stop();
  auto events = usage::ParseEvents(readAll(tmp.file(usage::FileName(kDay))));
  int64_t starts = 0;
  for (const auto& e : events)
    starts += e.event == "lease_start";
  // Each start either reached the file or was counted as dropped.
  EXPECT_EQ(starts + log->Dropped(), 2000);
}

// Day files for kDay-3 and kDay-1, plus two names outside the log file pattern.
TEST(UsageLog, RetentionRemovesOnlyOldLogFiles) {
  TempDir tmp;
  const base::Date old = base::AddDays(kDay, -3), recent = base::AddDays(kDay, -1);
  for (const auto& name : {usage::FileName(old), usage::FileName(recent), std::string("notes.txt"),
                           std::string("2020-01-01.jsonl.bak")}) {
    writeAll(tmp.file(name), "");
  }
  auto clock = std::make_shared<Clock>();
  auto o = options(tmp.path(), clock);
  o.retention = 48h;  // kDay 10:00 minus two days: the day three days back has ended
  usage::SeatLog::Open(o, base::Logger::Discard(), {})->Stop();
  // The cutoff is kDay-2 10:00; day kDay-3 ended at midnight before it, while kDay-1 ends after.
  EXPECT_FALSE(std::filesystem::exists(tmp.file(usage::FileName(old))));
  EXPECT_TRUE(std::filesystem::exists(tmp.file(usage::FileName(recent))));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("notes.txt")));
  // A name that starts with a date but is not exactly a log file name stays.
  EXPECT_TRUE(std::filesystem::exists(tmp.file("2020-01-01.jsonl.bak")));
  // Today's file, created for Open's snapshot, is kept.
  EXPECT_TRUE(std::filesystem::exists(tmp.file(usage::FileName(kDay))));

  o.retention = 0s;  // keeps everything
  writeAll(tmp.file(usage::FileName(old)), "");
  usage::SeatLog::Open(o, base::Logger::Discard(), {})->Stop();
  EXPECT_TRUE(std::filesystem::exists(tmp.file(usage::FileName(old))));
}

// With hashUsers the file names each user by a 64-character value keyed by a file in the folder.
TEST(UsageLog, HashedNamesNeverReachTheFile) {
  TempDir tmp;
  auto clock = std::make_shared<Clock>();
  auto o = options(tmp.path(), clock);
  o.hashUsers = true;
  auto log = usage::SeatLog::Open(o, base::Logger::Discard(), {{"P", lease("a", "alice")}});
  log->Denied("P", "bob", "bobs-pc", usage::kReasonNoSeats);
  log->Stop();
  const std::string text = readAll(tmp.file(usage::FileName(kDay)));
  EXPECT_EQ(text.find("alice"), std::string::npos);
  // This also shows that the machine id bobs-pc is not written as given.
  EXPECT_EQ(text.find("bob"), std::string::npos);
  auto events = usage::ParseEvents(text);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].lease.user.size(), 64u);
  const std::string key = tmp.file(std::string(usage::kKeyFileName));
  // Only where the platform has permission bits: the key is readable and writable by its owner
  // alone.
  if (storetest::kPermissionBits) {
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The same key next time: one user keeps one name.
  auto log2 = usage::SeatLog::Open(o, base::Logger::Discard(), {});
  log2->Denied("P", "bob", "bobs-pc", usage::kReasonNoSeats);
  log2->Stop();
  auto later = usage::ParseEvents(readAll(tmp.file(usage::FileName(kDay))));
  // A reopened log reads the same key, so bob's value matches the earlier one.
  EXPECT_EQ(later.back().lease.user, events[1].lease.user);
}

}  // namespace
