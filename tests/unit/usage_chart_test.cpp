// The dashboard's usage chart: bars for the hourly peaks, the limit, denial marks, and
// names escaped.
#include <gtest/gtest.h>

#include "api/dashboard_usage.hpp"

namespace {

using namespace std::chrono_literals;

// Four events for one product in one day: two seats taken in hour 1, a denial at 01:06, and b's
// seat returned at exactly 02:00, charted against a limit of 4.
TEST(UsageChart, DrawsPeaksLimitAndDenialsWithEscapedNames) {
  const base::Date day{2026, 6, 10};
  const base::SysNanos midnight(base::LocalMidnight(day));
  // Turns an offset from local midnight of day into the local time that events carry.
  auto t = [&](std::chrono::nanoseconds d) { return base::InLocal(midnight + d); };
  // Holds each of the five characters that HTML escaping must replace.
  const std::string name = "<b>&\"x'";
  std::vector<usage::Event> events = {
      {t(1h), "lease_start", name, {"a", "u1", "m1", "floating"}, "", {}, false},
      {t(1h + 5min), "lease_start", name, {"b", "u2", "m2", "floating"}, "", {}, false},
      {t(1h + 6min), "denied", name, {"", "u3", "m3", ""}, "no_seats", {}, false},
      {t(2h), "lease_end", name, {"b", "u2", "m2", "floating"}, "checkin", {}, false},
  };
  // The empty product in the query takes every product in the log, here just one; now is 03:00.
  auto report =
      usage::Compute(usage::Replay(events), {"", day, day, usage::Step::Hour}, midnight + 3h);
  ASSERT_EQ(report.products.size(), 1u);
  // The 4 is the limit, drawn at the full 100-pixel bar height, 25 pixels a seat.
  const std::string svg = api::usageChartSVG(report.products[0], 4);
  // The raw name must never reach the markup unescaped.
  EXPECT_EQ(svg.find(name), std::string::npos);
  // Each special character comes out as an entity, and the label reads peak 2 of limit 4.
  EXPECT_NE(svg.find("&lt;b&gt;&amp;&#34;x&#39;: 2 of 4"), std::string::npos) << svg;
  EXPECT_NE(svg.find("data-peak=\"2\" data-limit=\"4\" data-denials=\"1\""), std::string::npos);
  // Hour 1 peaks at 2, hour 2 keeps a's seat; the limit line sits at 4 of 4 (the top).
  EXPECT_NE(svg.find("x=\"4\" y=\"62\" width=\"3\" height=\"50\" fill=\"#3b82f6\" data-peak=\"2\""),
            std::string::npos)
      << svg;
  // Hour 2: b ended on the boundary, so only a's seat counts, half of hour 1's height, bottom
  // still at 112.
  EXPECT_NE(svg.find("x=\"8\" y=\"87\" width=\"3\" height=\"25\" fill=\"#3b82f6\" data-peak=\"1\""),
            std::string::npos);
  // The single denial at 01:06 lands in hour 1's 4-pixel slot, whose bar starts at x 4.
  EXPECT_NE(svg.find("<circle class=\"usage-denied\" cx=\"6\""), std::string::npos);
  // y1 12 is 112 minus 4 seats of 25 pixels.
  EXPECT_NE(svg.find("<line class=\"usage-limit\" x1=\"0\" y1=\"12\""), std::string::npos);
}

}  // namespace
