// License records: file decoding, validity checks and expiry date arithmetic.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/time.hpp"
#include "license/license.hpp"

using namespace std::chrono_literals;

#include "unit/zone_guard.hpp"

namespace {

// POSIX zone rules, so the tests need no zone database: three hours east of UTC
// without daylight saving, and central Europe with it (spring forward 2025-03-30).
constexpr const char* kPlus3 = "XST-3";
// In this rule summer time begins on the last Sunday of March and ends on the last Sunday of
// October at 03:00 summer time, so 2025-10-26 has 25 local hours.
constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// Returns the wall-clock instant of an RFC 3339 text. A bad literal is reported with EXPECT rather
// than ASSERT, because ASSERT cannot be used in a function that returns a value. The epoch is
// returned instead so the test carries on.
base::SysNanos at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->wall : base::SysNanos{};
}

// A floating license with an ID, a product and seats, no machines and the default version, so each
// test changes only the field it is about.
license::License floating(std::string expires, int64_t seats = 5) {
  license::License l;
  l.ID = "L1";
  l.Product = "cad";
  l.Type = "floating";
  l.Seats = seats;
  l.Expires = std::move(expires);
  return l;
}

// Folds Validate's result into one string, empty on success, so each expectation compares a single
// value.
std::string validateText(const license::License& l, base::SysNanos now) {
  auto st = l.Validate(now);
  return st ? "" : st.error().text();
}

}  // namespace

// Only the date part counts. The expiry instant is local midnight at the start of the next day,
// here 2025-07-01T00:00+03:00, which is 2025-06-30T21:00Z, and it is compared at whole seconds.
TEST(License, ExpiresAtLocalMidnightAfterLastDay) {
  ZoneGuard zone(kPlus3);
  // Whatever follows an uppercase T is ignored, even text that is no time at all.
  for (const char* expires : {"2025-06-30", "2025-06-30T08:00:00Z", "2025-06-30Tanything"}) {
    SCOPED_TRACE(expires);
    auto lic = floating(expires);
    auto expiry = lic.ExpiryTime();
    ASSERT_TRUE(expiry.has_value());
    EXPECT_EQ(*expiry, std::chrono::floor<std::chrono::seconds>(at("2025-07-01T00:00:00+03:00")));

    EXPECT_EQ(validateText(lic, at("2025-06-30T23:59:59+03:00")), "");
    // Validate fails only when now is strictly after the expiry instant, so midnight itself still
    // passes and one nanosecond later does not.
    EXPECT_EQ(validateText(lic, at("2025-07-01T00:00:00+03:00")), "");
    EXPECT_EQ(validateText(lic, at("2025-07-01T00:00:00+03:00") + 1ns), "license has expired");
    // In UTC the last valid instant is already the evening before.
    EXPECT_EQ(validateText(lic, at("2025-06-30T21:00:00.000000001Z")), "license has expired");
  }
}

// ExpiryTime and Validate take their answer from the process zone on each call, so nothing
// zone-dependent is kept in the record.
TEST(License, ExpiryFollowsAZoneSetWhileRunning) {
  // The same record asked again after the zone changed answers in the new zone.
  auto lic = floating("2025-06-30");
  // 21:30Z is 00:30 on July 1 at +03:00, which is past expiry, but 23:30 on June 30 at +02:00,
  // which is still the last day.
  const auto now = at("2025-06-30T21:30:00Z");
  {
    ZoneGuard zone(kPlus3);
    EXPECT_EQ(*lic.ExpiryTime(),
              std::chrono::floor<std::chrono::seconds>(at("2025-07-01T00:00:00+03:00")));
    EXPECT_EQ(validateText(lic, now), "license has expired");
    // An expired license counts zero days, not a negative number.
    EXPECT_EQ(lic.DaysUntilExpiry(now), 0);
  }
  {
    // A fixed offset, read alike by every C runtime.
    ZoneGuard zone("YST-2");
    EXPECT_EQ(*lic.ExpiryTime(),
              std::chrono::floor<std::chrono::seconds>(at("2025-07-01T00:00:00+02:00")));
    EXPECT_EQ(validateText(lic, now), "");
    // 21:30Z on June 29 is 23:30 that same day at +02:00, one local date before June 30.
    EXPECT_EQ(lic.DaysUntilExpiry(at("2025-06-29T21:30:00Z")), 1);
  }
  {
    ZoneGuard zone(kPlus3);
    // Back at +03:00 the first answer returns, so nothing from the +02:00 scope stuck to the
    // record.
    EXPECT_EQ(validateText(lic, now), "license has expired");
  }
}

// The day after the last day rolls over the year (Dec 31 to Jan 1) and, in a leap year, rolls
// February 29 over to March 1.
TEST(License, ExpiryRollsOverMonthAndYear) {
  ZoneGuard zone("UTC0");
  auto expiry = floating("2025-12-31").ExpiryTime();
  ASSERT_TRUE(expiry.has_value());
  EXPECT_EQ(*expiry, std::chrono::floor<std::chrono::seconds>(at("2026-01-01T00:00:00Z")));
  expiry = floating("2024-02-29").ExpiryTime();
  ASSERT_TRUE(expiry.has_value());
  EXPECT_EQ(*expiry, std::chrono::floor<std::chrono::seconds>(at("2024-03-01T00:00:00Z")));
}

// Expiry is 10000-01-01T00:00 local time, which at +03:00 is three hours earlier in UTC, so year
// 10000 must be representable.
TEST(License, FarFutureExpiryIsValidAndSaturates) {
  ZoneGuard zone(kPlus3);
  auto lic = floating("9999-12-31");
  auto expiry = lic.ExpiryTime();
  ASSERT_TRUE(expiry.has_value());
  using namespace std::chrono;
  EXPECT_EQ(*expiry, sys_days(year(10000) / January / 1) - 3h);
  EXPECT_EQ(validateText(lic, at("2025-06-30T12:00:00Z")), "");
  // The real distance is millions of days. 106751 is the number of whole days in INT64_MAX
  // nanoseconds (about 106751.99), so the count is capped there instead of overflowing.
  EXPECT_EQ(lic.DaysUntilExpiry(at("2025-06-30T12:00:00Z")), 106751);
  // The free DaysUntil, given only a date text, gives the same capped answer.
  EXPECT_EQ(license::DaysUntil("9999-12-31", at("2025-06-30T12:00:00Z")), 106751);
}

// Each text breaks the YYYY-MM-DD prefix: two-digit month and day, this field order, only an
// uppercase T before a suffix, a real calendar day, a month in range, and no leading space, sign
// or letter.
TEST(License, MalformedDates) {
  ZoneGuard zone(kPlus3);
  const auto now = at("2025-06-01T12:00:00Z");
  for (const char* expires :
       {"2025-6-30", "30.06.2025", "2025-06-30 12:00", "2025-02-30", "", "2025-06-30t08:00:00Z",
        " 2025-06-30", "2025-13-01", "T2025-06-30", "2025-06-3x", "+2025-06-30"}) {
    SCOPED_TRACE(expires);
    auto lic = floating(expires);
    EXPECT_FALSE(lic.ExpiryTime().has_value());
    auto text = validateText(lic, now);
    // Validate wraps the date error after this prefix, and the size check makes sure a cause
    // follows it.
    EXPECT_TRUE(text.starts_with("invalid expires: ")) << text;
    EXPECT_GT(text.size(), std::string("invalid expires: ").size());
    // A date that cannot be read yields zero days rather than an error.
    EXPECT_EQ(lic.DaysUntilExpiry(now), 0);
  }
}

TEST(License, InvalidExpiresWrapsTheDateError) {
  // The Validate error is exactly the prefix followed by ExpiryTime's own error text, with nothing
  // added after it.
  auto lic = floating("2025-02-30");
  auto expiry = lic.ExpiryTime();
  ASSERT_FALSE(expiry.has_value());
  auto st = lic.Validate(at("2025-01-01T00:00:00Z"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "invalid expires: " + expiry.error().text());
}

// The expiry date itself counts as zero. The expected numbers fit whole 24-hour spans from the
// local midnight that starts today to the one that starts the expiry date, floored at zero.
TEST(License, DaysUntilExpiry) {
  ZoneGuard zone(kPlus3);
  struct Case {
    const char* now;
    int64_t want;
  };
  // 23:59:59.999999999 on June 29 still gives 1 because the count goes by today's local date, not
  // by the time left. 22:00Z on June 29 is 01:00 on June 30 at +03:00.
  const Case cases[] = {
      {"2025-06-30T00:00:00+03:00", 0},  // the expiry day itself
      {"2025-06-30T23:59:59+03:00", 0},
      {"2025-06-29T00:00:00+03:00", 1},  // the day before
      {"2025-06-29T23:59:59.999999999+03:00", 1},
      {"2025-06-29T22:00:00Z", 0},       // already June 30 in the local zone
      {"2025-07-01T00:00:00+03:00", 0},  // after expiry: never negative
      {"2026-06-30T00:00:00+03:00", 0},
      {"2025-06-20T10:00:00+03:00", 10},
      {"2024-06-30T10:00:00+03:00", 365},
  };
  // The time part of this expiry text is ignored, which is why the plain date given to DaysUntil
  // must agree in every case.
  auto lic = floating("2025-06-30T08:00:00Z");
  for (const auto& c : cases) {
    EXPECT_EQ(lic.DaysUntilExpiry(at(c.now)), c.want) << c.now;
    EXPECT_EQ(license::DaysUntil("2025-06-30", at(c.now)), c.want) << c.now;
  }
}

// Across the autumn change, October 21 to 31 spans 241 hours between local midnights, which still
// truncate to 10 days.
TEST(License, DaysUntilExpiryAcrossShortDaylightSavingDay) {
  ZoneGuard zone(kCET);
  // 2025-03-30 has 23 hours: ten calendar days are 239 hours, which truncate to 9 days.
  EXPECT_EQ(license::DaysUntil("2025-04-04", at("2025-03-25T12:00:00+01:00")), 9);
  // The same ten days without a clock change.
  EXPECT_EQ(license::DaysUntil("2025-04-20", at("2025-04-10T12:00:00+02:00")), 10);
  // A 25-hour day (back to standard time on 2025-10-26) does not add a day.
  EXPECT_EQ(license::DaysUntil("2025-10-31", at("2025-10-21T12:00:00+02:00")), 10);
  // Expiry still falls at local midnight after the last day, in summer time.
  auto expiry = floating("2025-03-30").ExpiryTime();
  ASSERT_TRUE(expiry.has_value());
  // March 31 begins at 00:00+02:00, which is 22:00Z on March 30, an hour earlier in UTC than in
  // winter time.
  EXPECT_EQ(*expiry, std::chrono::floor<std::chrono::seconds>(at("2025-03-31T00:00:00+02:00")));
}

// Product is checked first, then the type and its own rule (seats for floating, machines for
// node-locked), and the date is read and compared only after all of them pass. The clock is
// 2025-06-01T12:00 UTC.
TEST(License, ValidateChecksInOrder) {
  ZoneGuard zone("UTC0");
  const auto now = at("2025-06-01T12:00:00Z");
  auto base = floating("2026-01-01");
  struct Case {
    const char* name;
    license::License lic;
    std::string want;
  };
  // Copies the valid base and applies one change, so every case differs from a known-good license
  // only where it says.
  auto with = [&](auto change) {
    license::License l = base;
    change(l);
    return l;
  };
  // Node-locked needs no seats and floating needs no machines, because each type checks only its
  // own field. Type names match exactly, and a rejected name is quoted with quote, backslash and
  // newline escaped.
  const Case cases[] = {
      {"valid floating", base, ""},
      {"valid node-locked", with([](auto& l) {
         l.Type = "node_locked";
         l.Seats = 0;
         l.Machines = {"m1"};
       }),
       ""},
      {"floating without machines is fine", with([](auto& l) { l.Machines.clear(); }), ""},
      {"empty product wins over bad date", with([](auto& l) {
         l.Product = "";
         l.Expires = "bad";
       }),
       "product is required"},
      {"zero seats", with([](auto& l) { l.Seats = 0; }),
       "floating license must have at least 1 seat"},
      {"negative seats before bad date", with([](auto& l) {
         l.Seats = -3;
         l.Expires = "bad";
       }),
       "floating license must have at least 1 seat"},
      {"node-locked without machines", with([](auto& l) {
         l.Type = "node_locked";
         l.Expires = "2020-01-01";
       }),
       "node-locked license must list at least 1 machine"},
      {"capitalised type", with([](auto& l) { l.Type = "Floating"; }),
       "unknown license type: \"Floating\""},
      {"trial type", with([](auto& l) { l.Type = "trial"; }), "unknown license type: \"trial\""},
      {"empty type", with([](auto& l) { l.Type = ""; }), "unknown license type: \"\""},
      {"type needing escapes", with([](auto& l) { l.Type = "a\"b\\c\n"; }),
       "unknown license type: \"a\\\"b\\\\c\\n\""},
      {"unknown type before bad date", with([](auto& l) {
         l.Type = "x";
         l.Seats = 0;
         l.Expires = "bad";
       }),
       "unknown license type: \"x\""},
      {"expired", with([](auto& l) { l.Expires = "2025-05-31"; }), "license has expired"},
      {"last day", with([](auto& l) { l.Expires = "2025-06-01"; }), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateText(c.lic, now), c.want) << c.name;
  }
  // The wrapped cause of a badly formatted date comes from the date parser, so only the prefix is
  // checked.
  auto bad = validateText(with([](auto& l) { l.Expires = "2025-6-1"; }), now);
  EXPECT_TRUE(bad.starts_with("invalid expires: ")) << bad;
}

// EffectiveVersion maps the unset 0 to 1 and passes other values, negatives too, through
// unchanged.
TEST(License, EffectiveVersionAndMachines) {
  license::License l;
  EXPECT_EQ(l.EffectiveVersion(), 1);
  l.Version = 1;
  EXPECT_EQ(l.EffectiveVersion(), 1);
  l.Version = 2;
  EXPECT_EQ(l.EffectiveVersion(), 2);
  l.Version = -1;
  EXPECT_EQ(l.EffectiveVersion(), -1);

  // IsMachineAllowed compares whole byte strings: case, a trailing space and a prefix all miss,
  // while a listed empty string and non-ASCII bytes match exactly.
  l.Machines = {"m1", "", "m\xc3\xa9"};
  EXPECT_TRUE(l.IsMachineAllowed("m1"));
  EXPECT_TRUE(l.IsMachineAllowed(""));
  EXPECT_TRUE(l.IsMachineAllowed("m\xc3\xa9"));
  EXPECT_FALSE(l.IsMachineAllowed("M1"));
  EXPECT_FALSE(l.IsMachineAllowed("m1 "));
  EXPECT_FALSE(l.IsMachineAllowed("m"));
  // Neither the type nor validity matters to the license's own check.
  l.Type = "floating";
  l.Expires = "2000-01-01";
  EXPECT_TRUE(l.IsMachineAllowed("m1"));
}

// Unknown members are ignored however deeply nested, and each known member lands in its field as
// written.
TEST(LicenseFile, DecodesMembers) {
  auto lic = license::ParseLicense(R"(
    {"id": "L-1", "product": "cad", "type": "node_locked", "version": 1, "seats": 0,
     "machines": ["m1", "m2"], "expires": "2026-12-31", "notes": {"any": [1, 2.5, null]}}
  )");
  ASSERT_TRUE(lic.has_value()) << lic.error().text();
  EXPECT_EQ(lic->ID, "L-1");
  EXPECT_EQ(lic->Product, "cad");
  EXPECT_EQ(lic->Type, "node_locked");
  EXPECT_EQ(lic->Version, 1);
  EXPECT_EQ(lic->Seats, 0);
  EXPECT_EQ(lic->Machines, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(lic->Expires, "2026-12-31");
}

// Member names match regardless of letter case but not by prefix, so Id2 is ignored. A null value
// leaves the field at its default.
TEST(LicenseFile, MemberNamesMatchUpToCaseAndNullLeavesEmpty) {
  auto lic = license::ParseLicense(
      R"({"ID": "x", "PRODUCT": "cad", "Type": "floating", "Seats": 3, "expires": null,
          "machines": null, "version": null, "Id2": "ignored"})");
  ASSERT_TRUE(lic.has_value()) << lic.error().text();
  EXPECT_EQ(lic->ID, "x");
  EXPECT_EQ(lic->Product, "cad");
  EXPECT_EQ(lic->Type, "floating");
  EXPECT_EQ(lic->Seats, 3);
  EXPECT_EQ(lic->Expires, "");
  EXPECT_TRUE(lic->Machines.empty());
  // Version stays 0 here, which EffectiveVersion treats as 1.
  EXPECT_EQ(lic->Version, 0);

  // An empty object and a bare top-level null both give an all-default record.
  for (const char* text : {"{}", " null\n"}) {
    auto empty = license::ParseLicense(text);
    ASSERT_TRUE(empty.has_value()) << text;
    EXPECT_EQ(empty->ID, "");
    EXPECT_EQ(empty->EffectiveVersion(), 1);
  }

  // A later member for the same field wins, whichever spelling it uses.
  auto later = license::ParseLicense(R"({"id": "a", "ID": "b", "seats": 4, "SEATS": null})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->ID, "b");
  // A null does not reset a field: SEATS null after seats 4 leaves the 4 from the earlier member.
  EXPECT_EQ(later->Seats, 4);
}

// Rejected inputs: a top level other than an object or null, trailing content, truncation, empty
// input, wrong member types, and numbers that are not plain int64 literals, so 1e2 and 10.0 fail
// like 1.5 and a value one past INT64_MAX.
TEST(LicenseFile, RejectsMalformedContent) {
  const char* cases[] = {
      "[]",
      R"([{"id": "a"}])",
      R"({"id": "a"} {"id": "b"})",
      R"({"id": "a"} x)",
      R"({"id": "a")",
      "",
      "not json",
      R"({"product": 5})",
      R"({"seats": "5"})",
      R"({"seats": 1.5})",
      R"({"seats": 1e2})",
      R"({"seats": 10.0})",
      R"({"version": 9223372036854775808})",
      R"({"seats": true})",
      R"({"machines": "m1"})",
      R"({"machines": [1]})",
      R"({"expires": 20261231})",
      R"("text")",
      "42",
  };
  for (const char* text : cases) {
    auto lic = license::ParseLicense(text);
    ASSERT_FALSE(lic.has_value()) << text;
    EXPECT_TRUE(lic.error().text().starts_with("parse license: ")) << lic.error().text();
    // Every parse error keeps the prefix and carries a cause after it.
    EXPECT_GT(lic.error().text().size(), std::string("parse license: ").size());
  }
  // The int64 extremes themselves are accepted.
  auto big =
      license::ParseLicense(R"({"seats": 9223372036854775807, "version": -9223372036854775808})");
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(big->Seats, INT64_MAX);
  EXPECT_EQ(big->Version, INT64_MIN);
}

TEST(LicenseFile, LoadReportsReadAndParseErrors) {
  // The directory is named by process ID so that parallel test runs do not share files.
  auto dir =
      std::filesystem::temp_directory_path() / ("license_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };

  // Leading and trailing whitespace, including CR LF and a tab, around the JSON is accepted, and
  // the result is reached through a pointer.
  auto good = license::LoadLicense(
      write("a.lic",
            "\n{\"id\":\"a\",\"product\":\"cad\",\"type\":\"floating\",\"seats\":2,"
            "\"expires\":\"2030-01-01\"}\r\n\t "));
  ASSERT_TRUE(good.has_value()) << good.error().text();
  EXPECT_EQ((*good)->Seats, 2);

  auto missing = (dir / "missing.lic").string();
  auto err = license::LoadLicense(missing);
  ASSERT_FALSE(err.has_value());
  // A missing file fails at the open step, with the lowercase system wording after the path.
  EXPECT_EQ(err.error().text(), "open " + missing + ": no such file or directory");

  auto asDir = (dir / "d.lic").string();
  std::filesystem::create_directories(asDir);
  // A directory opens but fails at the read step, so the error names read, not open.
  err = license::LoadLicense(asDir);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "read " + asDir + ": is a directory");

  // Content errors come back with the parse prefix unchanged.
  err = license::LoadLicense(write("b.lic", "[1]"));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().text().starts_with("parse license: ")) << err.error().text();

  std::filesystem::remove_all(dir);
}
