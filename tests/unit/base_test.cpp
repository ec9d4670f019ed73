// Base library: errors, JSON writing and reading, time, durations, flags, logging.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "unit/zone_guard.hpp"

using namespace std::chrono_literals;

// Is compares identity through every wrap level, never the text, so other fails even with
// identical text. Prefix joins its prefix and the inner text with ": ", while Wrap uses the given
// text as it is.
TEST(Error, IsFindsTargetThroughWrapChain) {
  auto target = base::Error::New("system lock held by another instance");
  auto other = base::Error::New("system lock held by another instance");
  auto wrapped = base::Error::Prefix("port 1 in use", target);
  auto twice = base::Error::Wrap("outer: " + wrapped.text(), wrapped);
  EXPECT_TRUE(Is(twice, target));
  EXPECT_FALSE(Is(twice, other));  // same text, different identity
  EXPECT_EQ(twice.text(), "outer: port 1 in use: system lock held by another instance");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"ok\xff!", R"("ok\ufffd!")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    base::json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  // Turning escapeHTML off leaves < & > as they are, while the other escaping rules still apply.
  base::json::AppendString(out, "<&>", {.escapeHTML = false});
  EXPECT_EQ(out, "\"<&>\"");
}

// Whole values print with no decimal point. Plain notation is used from 0.000001 up to 1e20, and
// exponent form outside that range (1e-7, 1e+21). -9007199254740993 has no exact double, so the
// literal already rounds to ...992 before the call.
TEST(Json, Numbers) {
  const std::pair<double, std::string> cases[] = {{30, "30"},
                                                  {1.5, "1.5"},
                                                  {120, "120"},
                                                  {0.000001, "0.000001"},
                                                  {1e-7, "1e-7"},
                                                  {1e21, "1e+21"},
                                                  {-2, "-2"},
                                                  {0, "0"},
                                                  {-0.5, "-0.5"},
                                                  {123.456, "123.456"},
                                                  {0.00012, "0.00012"},
                                                  // shortest digits, not the exact binary value
                                                  {12345678901234567890.0, "12345678901234567000"},
                                                  {-9007199254740993.0, "-9007199254740992"},
                                                  {1e20, "100000000000000000000"}};
  for (const auto& [v, want] : cases) {
    std::string out;
    base::json::AppendNumber(out, v);
    EXPECT_EQ(out, want);
  }
}

TEST(Json, IndentedWriter) {
  std::string out;
  // Passing 2 sets the indent step. Each nesting level adds two spaces, empty containers stay as
  // {} and [], and ": " separates keys from values. Without an indent the output has no white
  // space at all.
  base::json::Writer w(out, 2);
  w.BeginArray()
      .BeginObject()
      .Key("a")
      .Int(1)
      .Key("b")
      .BeginObject()
      .EndObject()
      .Key("c")
      .BeginArray()
      .EndArray();
  w.EndObject().EndArray();
  EXPECT_EQ(out, "[\n  {\n    \"a\": 1,\n    \"b\": {},\n    \"c\": []\n  }\n]");
  std::string compact;
  base::json::Writer c(compact);
  c.BeginObject().Key("x").String("y").Key("n").Null().EndObject();
  EXPECT_EQ(compact, R"({"x":"y","n":null})");
}

// Key matching is case-insensitive, so "PRODUCT" fills s. Unknown keys such as "extra" are
// ignored.
TEST(Json, DecodeRules) {
  std::string s;
  int64_t n = 0;
  std::vector<std::string> list;
  const base::json::Field fields[] = {base::json::Field::Str("product", &s),
                                      base::json::Field::Int("seats", &n),
                                      base::json::Field::List("machines", &list)};
  auto v = base::json::ParseWhole(R"({"PRODUCT":"p","seats":3,"machines":["a","b"],"extra":{}})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(base::json::Decode(*v, fields));
  EXPECT_EQ(s, "p");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  // Int accepts only integer literals: 1.0, 1e2, quoted digits and 2^63 (one past the int64
  // maximum) are all rejected, and a string field rejects a number. A top-level array fails Decode
  // even though it parses.
  for (const char* bad : {R"({"seats":1.0})", R"({"seats":"3"})", R"({"product":5})",
                          R"({"seats":1e2})", R"({"seats":9223372036854775808})", R"([1])"}) {
    auto p = base::json::ParseWhole(bad);
    ASSERT_TRUE(p) << bad;
    EXPECT_FALSE(base::json::Decode(*p, fields)) << bad;
  }
  // ParseWhole rejects anything after the first value, while ParseFirst ignores trailing text. An
  // empty input gives nothing to either.
  EXPECT_FALSE(base::json::ParseWhole("{} {}"));
  EXPECT_TRUE(base::json::ParseFirst("{} {}"));
  EXPECT_TRUE(base::json::ParseFirst("123 x"));
  EXPECT_FALSE(base::json::ParseFirst(""));
  auto nul = base::json::ParseWhole("null");
  ASSERT_TRUE(nul);
  // null decodes successfully and leaves every field as it was.
  EXPECT_TRUE(base::json::Decode(*nul, fields));
}

TEST(Json, SurrogateEscapesOutsideAPairReadAsReplacementCharacter) {
  // A request or license text with a broken UTF-16 escape is still readable; only the
  // broken unit becomes U+FFFD, as an invalid UTF-8 byte does.
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("a\udc00")", "a\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\u00e9\n")", "\xC3\xA9\n"},
  };
  for (const auto& [in, want] : cases) {
    // ParseFirst is enough here because each input is a single string literal.
    auto v = base::json::ParseFirst(in);
    ASSERT_TRUE(v) << in;
    ASSERT_TRUE(v->is_string()) << in;
    EXPECT_EQ(std::string(v->get_string()), want) << in;
  }
  // Malformed escapes stay errors.
  for (const char* bad : {R"("\ud80")", R"("\ux")", R"("\q")"}) {
    EXPECT_FALSE(base::json::ParseWhole(bad)) << bad;
  }
}

TEST(Time, FormatAndParseRFC3339) {
  // 12:00:00.5 at +02:00 is 10:00:00.5 UTC, so the Z time below is exactly 500 ms earlier. The
  // offset is kept in the value, and formatting writes the original offset back with the
  // fraction's significant digits only.
  auto t = base::ParseRFC3339("2025-06-30T12:00:00.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offsetSeconds, 7200);
  EXPECT_EQ(base::FormatRFC3339(*t), "2025-06-30T12:00:00.5+02:00");
  auto z = base::ParseRFC3339("2025-06-30T10:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->wall, t->wall - std::chrono::milliseconds(500));
  EXPECT_EQ(base::FormatRFC3339(*z), "2025-06-30T10:00:00Z");
  auto frac = base::ParseRFC3339("2025-01-02T03:04:05.123456789-05:30");
  ASSERT_TRUE(frac);
  EXPECT_EQ(base::FormatRFC3339(*frac), "2025-01-02T03:04:05.123456789-05:30");
  // Rejected in order: date only, space separator, no zone, February 30, hour 24, trailing text,
  // and a dot with no digits.
  for (const char* bad :
       {"2025-06-30", "2025-06-30 12:00:00", "2025-06-30T12:00:00", "2025-02-30T00:00:00Z",
        "2025-06-30T24:00:00Z", "2025-06-30T12:00:00Zx", "2025-06-30T12:00:00.Z"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

// Found by fuzzing: years past 2261 (and before 1678) overflowed the nanosecond
// conversion. Such texts are valid date-times; their instant is held inside the range.
TEST(Time, RFC3339OutsideTheNanosecondRange) {
  for (const char* text :
       {"3018-12-15T12:00:00.123456789+01:00", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00-23:59",
        "1600-01-01T00:00:00Z", "1677-09-21T00:12:44-23:59", "2262-04-11T23:47:16+23:59"}) {
    // Each text must survive a format-and-parse round trip unchanged, including offsets near ±24
    // hours at the ends of the range.
    auto t = base::ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    auto back = base::ParseRFC3339(base::FormatRFC3339(*t));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *t) << text;
  }
  auto late = base::ParseRFC3339("9999-12-31T23:59:59Z");
  auto earlier = base::ParseRFC3339("2200-01-01T00:00:00Z");
  EXPECT_GT(late->wall, earlier->wall);
  // Ages across the whole range saturate rather than overflow.
  auto ancient = base::ParseRFC3339("1000-01-01T00:00:00Z");
  // The true difference exceeds what Nanos can hold, so Since clamps to max in one direction and
  // min in the other.
  EXPECT_EQ(base::Since(*ancient, *late), base::Nanos::max());
  EXPECT_EQ(base::Since(*late, *ancient), base::Nanos::min());
}

TEST(Time, LocalMidnightHonoursTZ) {
  // ZoneGuard sets the local zone for this test only. LocalMidnight and LocalDate then follow that
  // zone's calendar.
  ZoneGuard zone("America/New_York");
  auto m = base::LocalMidnight({2025, 3, 9});
  auto next = base::LocalMidnight({2025, 3, 10});
  EXPECT_EQ(next - m, std::chrono::hours(23));  // the day clocks move forward
  EXPECT_EQ(base::LocalDate(std::chrono::time_point_cast<base::Nanos>(m)),
            (base::Date{2025, 3, 9}));
  // AddDays rolls over the month and the year.
  EXPECT_EQ(base::AddDays({2025, 12, 31}, 1), (base::Date{2026, 1, 1}));
}

TEST(Duration, ParseAndFormat) {
  // Units can be combined and can take fractions. "0" needs no unit, both "us" and the micro sign
  // mean microseconds, and a leading minus sign is allowed.
  const std::pair<std::string, std::chrono::nanoseconds> cases[] = {
      {"90s", 90s},     {"1m30s", 90s},   {"2.5m", 150s}, {"1h", 1h},          {"0", 0s},
      {"1.5s", 1500ms}, {"300ms", 300ms}, {"2us", 2us},   {"2\xc2\xb5s", 2us}, {"-1s", -1s}};
  for (const auto& [text, want] : cases) {
    auto d = base::ParseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, want) << text;
  }
  // Rejected: empty text, a number without a unit other than 0, a unit with no number, an unknown
  // unit, stray dots and a doubled sign.
  for (const char* bad : {"", "1", "s", "1x", "1.s.", "--1s"})
    EXPECT_FALSE(base::ParseDuration(bad)) << bad;
  // Minutes and hours always print their smaller units down to seconds ("2m0s", "1h0m0s"). Below
  // one second, the largest unit that fits is used, with a fraction.
  const std::pair<std::chrono::nanoseconds, std::string> prints[] = {
      {2min, "2m0s"}, {5min, "5m0s"},    {1h, "1h0m0s"},      {90s, "1m30s"}, {2500ms, "2.5s"},
      {0s, "0s"},     {1500us, "1.5ms"}, {2us, "2\xc2\xb5s"}, {7ns, "7ns"}};
  for (const auto& [d, want] : prints)
    EXPECT_EQ(base::FormatDuration(d), want);
  EXPECT_EQ(base::Seconds(1500ms), 1.5);
}

TEST(Flags, ParsesFormsAndStopsAtFirstNonFlag) {
  std::ostringstream err;
  base::FlagSet fs("serve", &err);
  std::string addr, key;
  std::chrono::nanoseconds ttl{};
  fs.String("addr", &addr, ":8848", "listen address");
  fs.String("admin-key", &key, "", "admin API key");
  fs.Duration("ttl", &ttl, 5min, "lease TTL");
  // Both - and -- prefixes work, with the value either in the next argument or after "=". Parsing
  // stops at "rest", so the later -admin-key is left in Args and key keeps its empty default.
  ASSERT_EQ(fs.Parse({"--addr", ":9000", "-ttl=90s", "rest", "-admin-key", "x"}),
            base::FlagSet::Outcome::Ok);
  EXPECT_EQ(addr, ":9000");
  EXPECT_EQ(ttl, 90s);
  EXPECT_EQ(key, "");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-admin-key", "x"}));
}

TEST(Flags, HelpAndErrors) {
  std::ostringstream err;
  base::FlagSet fs("serve", &err);
  std::string addr, key;
  std::chrono::nanoseconds ttl{};
  fs.String("addr", &addr, ":8848", "listen address");
  fs.String("admin-key", &key, "", "admin API key");
  fs.Duration("ttl", &ttl, 5min, "lease TTL");
  // Help goes to the error stream and lists flags sorted by name. String defaults are quoted,
  // durations are formatted, and an empty default is not shown.
  EXPECT_EQ(fs.Parse({"-h"}), base::FlagSet::Outcome::Help);
  EXPECT_EQ(err.str(),
            "Usage of serve:\n"
            "  -addr string\n    \tlisten address (default \":8848\")\n"
            "  -admin-key string\n    \tadmin API key\n"
            "  -ttl duration\n    \tlease TTL (default 5m0s)\n");
  err.str("");
  EXPECT_EQ(fs.Parse({"-nope"}), base::FlagSet::Outcome::Error);
  // Only the first line is compared, since more output may follow after the newline.
  EXPECT_EQ(err.str().substr(0, err.str().find('\n')), "flag provided but not defined: -nope");
  err.str("");
  EXPECT_EQ(fs.Parse({"-ttl", "abc"}), base::FlagSet::Outcome::Error);
  EXPECT_EQ(err.str().substr(0, err.str().find('\n')),
            "invalid value \"abc\" for flag -ttl: parse error");
  // A value flag at the end with no value is an error.
  EXPECT_EQ(fs.Parse({"-addr"}), base::FlagSet::Outcome::Error);
}

TEST(Flags, SwitchesAndRepeatedValues) {
  std::ostringstream err;
  base::FlagSet fs("verify", &err);
  bool pem = true, fresh = true;
  std::vector<std::string> keys{"stale"};
  // Registering a flag writes its default right away: Bool resets pem to false, and StringList
  // empties the "stale" list.
  fs.Bool("pem", &pem, "print the public key");
  fs.Bool("new", &fresh, "replace the key");
  fs.StringList("vendor-key", &keys, "vendor public key file (repeatable)");
  EXPECT_FALSE(pem);
  EXPECT_TRUE(keys.empty());
  // Each use of a list flag appends to it, and "-new=false" sets a switch explicitly.
  ASSERT_EQ(fs.Parse({"--vendor-key", "a.pub", "-pem", "-vendor-key=b.pub", "-new=false", "x.lic"}),
            base::FlagSet::Outcome::Ok);
  EXPECT_TRUE(pem);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.pub", "b.pub"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"x.lic"}));
  // A switch never takes the next argument as its value.
  ASSERT_EQ(fs.Parse({"-new", "true"}), base::FlagSet::Outcome::Ok);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"true"}));
  // A "=value" that Bool does not accept fails with the same message format as other invalid
  // values.
  EXPECT_EQ(fs.Parse({"-pem=yes"}), base::FlagSet::Outcome::Error);
  EXPECT_EQ(err.str().substr(0, err.str().find('\n')),
            "invalid value \"yes\" for flag -pem: parse error");
  err.str("");
  EXPECT_EQ(fs.Parse({"-h"}), base::FlagSet::Outcome::Help);
  // Switches are listed without a type word.
  EXPECT_EQ(err.str(),
            "Usage of verify:\n"
            "  -new\n    \treplace the key\n"
            "  -pem\n    \tprint the public key\n"
            "  -vendor-key string\n    \tvendor public key file (repeatable)\n");
  // A hidden flag leaves the list but still parses.
  err.str("");
  fs.Hide("new");
  EXPECT_EQ(fs.Parse({"-h"}), base::FlagSet::Outcome::Help);
  EXPECT_EQ(err.str(),
            "Usage of verify:\n"
            "  -pem\n    \tprint the public key\n"
            "  -vendor-key string\n    \tvendor public key file (repeatable)\n");
  // The hidden flag still sets its target, and the last occurrence wins: false, then true.
  ASSERT_EQ(fs.Parse({"-new=false", "-new"}), base::FlagSet::Outcome::Ok);
  EXPECT_TRUE(fresh);
}

TEST(Log, RecordLayoutAndAttributeOrder) {
  std::string got;
  // The Logger writes each finished line to this sink, so got collects the exact text of each
  // record.
  base::Logger log([&](std::string_view line) { got += line; });
  log.Warn(
      "skipping duplicate license ID",
      {{"id", "x<y"}, {"path", "/a"}, {"n", 2}, {"ok", true}, {"list", base::Attr::List{"a"}}});
  auto v = base::json::ParseWhole(got);
  ASSERT_TRUE(v) << got;
  auto& obj = v->as_object();
  std::vector<std::string> keys;
  for (auto& kv : obj)
    keys.emplace_back(kv.key());
  // Records always start with time, level and msg. Attributes then follow in the order they were
  // given.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"time", "level", "msg", "id", "path", "n", "ok", "list"}));
  EXPECT_EQ(obj.at("level").as_string(), "WARN");
  // Unlike the JSON default, log values keep < unescaped.
  EXPECT_NE(got.find(R"("id":"x<y")"), std::string::npos);
  EXPECT_EQ(got.back(), '\n');
  EXPECT_TRUE(base::ParseRFC3339(std::string(obj.at("time").as_string())));
}

// A value longer than the limit is cut to 1024 bytes, then an ellipsis and the total byte count
// are added. The accents value is 1 + 2 × 1000 = 2001 bytes. Its 512th character would end at byte
// 1025, so the cut falls back to byte 1023 ("x" plus 511 characters). List items are cut one by
// one, and a value exactly at kMaxLogValueBytes is kept whole.
TEST(Log, LongTextValuesAreCutAndMarked) {
  std::string got;
  base::Logger log([&](std::string_view line) { got += line; });
  const std::string exact(base::kMaxLogValueBytes, 'a');
  // 2-byte characters straddle the cut: it moves back to the character's start.
  std::string accents = "x";
  for (int i = 0; i < 1000; ++i)
    accents += "\xc3\xa9";
  log.Info("m", {{"exact", exact},
                 {"long", std::string(5000, 'b')},
                 {"accents", accents},
                 {"list", base::Attr::List{"short", std::string(1025, 'c')}}});
  auto v = base::json::ParseWhole(got);
  ASSERT_TRUE(v) << got;
  auto& obj = v->as_object();
  EXPECT_EQ(obj.at("exact").as_string(), exact);
  EXPECT_EQ(obj.at("long").as_string(),
            std::string(1024, 'b') + "\xe2\x80\xa6[cut, 5000 bytes in all]");
  std::string accentsCut = "x";
  for (int i = 0; i < 511; ++i)
    accentsCut += "\xc3\xa9";
  EXPECT_EQ(obj.at("accents").as_string(), accentsCut + "\xe2\x80\xa6[cut, 2001 bytes in all]");
  EXPECT_EQ(obj.at("list").as_array().at(0).as_string(), "short");
  EXPECT_EQ(obj.at("list").as_array().at(1).as_string(),
            std::string(1024, 'c') + "\xe2\x80\xa6[cut, 1025 bytes in all]");
}

#ifndef _WIN32
// A closed pipe as standard output (Windows has no broken-pipe signal to ignore).
TEST(Log, AStandardOutputThatFailsCostsTheLineOnly) {
  // Flushed first so that buffered output reaches the real standard output before fd 1 is swapped.
  // dup keeps a copy of fd 1 for the restore.
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // no reader: every write fails with EPIPE
  // Ignoring SIGPIPE makes writes to the reader-less pipe return an error instead of ending the
  // process. The old handler is restored afterwards.
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  dup2(fds[1], 1);
  close(fds[1]);
  base::Logger log;
  log.Info("lost");
  log.Info("lost too", {{"n", 2}});
  // Read before the restore: both lines failed, so two are counted as dropped.
  const int64_t dropped = log.Dropped();
  std::fflush(stdout);
  // Clears stdout's stdio error flag so that later output from the test process is not affected.
  std::clearerr(stdout);
  dup2(saved, 1);
  close(saved);
  std::signal(SIGPIPE, oldPipe);
  EXPECT_EQ(dropped, 2);
  base::Logger working;
  working.Info("back on the test's standard output");
  // The dropped count belongs to each Logger, so a new one starts at zero.
  EXPECT_EQ(working.Dropped(), 0);
}
#endif

TEST(OneShot, RaiseWakesWaitersOnce) {
  base::OneShot s;
  int calls = 0;
  s.OnRaise([&] { ++calls; });
  // Before any Raise, a timed wait expires and reports false.
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread t([&] { s.Raise(); });
  s.Wait();
  t.join();
  // A second Raise does not run the OnRaise callback again, so it still counts one call.
  s.Raise();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.IsRaised());
}

TEST(Quote, Escapes) {
  EXPECT_EQ(base::Quote("trial"), "\"trial\"");
  // Unlike JSON strings, Quote writes control bytes as \xNN.
  EXPECT_EQ(base::Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  EXPECT_EQ(base::Quote("Global\\x"), R"("Global\\x")");
}

TEST(Quote, NonPrintableCharactersEscapeAsCodePoints) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Printable beyond ASCII stays: letters, marks, symbols, CJK, emoji, U+FFFD itself.
      {"caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},  // combining acute accent
      // Controls, format characters, separators and spaces other than U+0020.
      {"\x7f", R"("\x7f")"},
      {"\xc2\x85", R"("\u0085")"},      // NEL
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},          // right-to-left override
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter, last code point
      // Bytes of invalid UTF-8 each as \xNN: stray, overlong, surrogate, cut short.
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
  };
  for (const auto& c : cases) {
    // The expected form is printed on failure, since the input itself may hold unprintable bytes.
    EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
  }
}
