// The dashboard: its figures, classes and sort orders, the template engine's escaping
// and checks, and the page the server renders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/dashboard.hpp"
#include "api/dashboard_view.hpp"
#include "api/server.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "tmpl/template.hpp"
#include "unit/handler_fixture.hpp"
#include "unit/license_fixtures.hpp"
#include "unit/store_fixtures.hpp"

using namespace std::chrono_literals;

namespace {

using testlicense::dateIn;

// Builds a floating license with the given seat count and expiry and no machines, for product cad
// unless another is named.
license::LicensePtr floatingLic(std::string id, int64_t seats, std::string expires,
                                std::string product = "cad") {
  return testlicense::makeLicense(std::move(id), std::move(product), "floating", seats, {},
                                  std::move(expires), 0);
}

// Builds a node-locked license with zero seats. Its capacity comes from its machine list, as the
// capacity of 3 below (2 floating seats plus 1 machine) shows.
license::LicensePtr nodeLic(std::string id, std::vector<std::string> machines, std::string expires,
                            std::string product = "cad") {
  return testlicense::makeLicense(std::move(id), std::move(product), "node_locked", 0,
                                  std::move(machines), std::move(expires), 0);
}

// Builds a floating or node-locked lease for cad with a fixed default checkout time. Each lease
// starts with one process, which is why adding two processes later gives a count of 3.
store::Lease lease(std::string id, std::string user, std::string machine, std::string type,
                   std::string checkedOut = "2025-03-07T14:05:09+01:00") {
  return storetest::makeLease(std::move(id), std::move(user), std::move(machine), "cad",
                              std::move(type), "100", storetest::wallTime(checkedOut));
}

// Builds the dashboard figures for product cad from a license pool and its leases.
api::dashboardProduct build(const license::ProductConfig& pool,
                            std::vector<store::Lease> leases = {}) {
  return api::buildDashboardProduct("cad", pool, std::move(leases));
}

// Counts occurrences of needle. Each search resumes one character past the last hit, so
// overlapping matches are counted too.
size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1))
    ++n;
  return n;
}

}  // namespace

// pluralize uses the singular only for exactly 1, so 0 and -1 take the plural. trimExpiry cuts
// only at an upper-case T. expiryDateClass is critical at 1 day or less, including past dates and
// unparseable text. It gives the warning class from 2 to 14 days and an empty class from 15 on.
TEST(DashboardView, SmallHelpers) {
  EXPECT_EQ(api::pluralize(1, "seat", "seats"), "1 seat");
  EXPECT_EQ(api::pluralize(0, "seat", "seats"), "0 seats");
  EXPECT_EQ(api::pluralize(2, "seat", "seats"), "2 seats");
  EXPECT_EQ(api::pluralize(-1, "seat", "seats"), "-1 seats");

  EXPECT_EQ(api::trimExpiry("2025-12-31"), "2025-12-31");
  EXPECT_EQ(api::trimExpiry("2025-12-31T00:00:00Z"), "2025-12-31");
  EXPECT_EQ(api::trimExpiry("2025-12-31t00"), "2025-12-31t00");
  EXPECT_EQ(api::trimExpiry(""), "");

  struct Case {
    int days;
    std::string cls;
  };
  for (const auto& c : std::vector<Case>{{0, "expiry-critical"},
                                         {1, "expiry-critical"},
                                         {2, "expiry-warning"},
                                         {14, "expiry-warning"},
                                         {15, ""},
                                         {-3, "expiry-critical"}}) {
    EXPECT_EQ(api::expiryDateClass(dateIn(c.days)), c.cls) << c.days;
  }
  EXPECT_EQ(api::expiryDateClass("garbage"), "expiry-critical");

  // The wall-clock time as written is kept and seconds are dropped, not rounded. For example,
  // 23:05:59.9 shows as 23:05 although the offset is -02:30.
  base::Time t = storetest::wallTime("2025-03-07T23:05:59.9-02:30");
  EXPECT_EQ(api::shortDisplayTime(t), "2025-03-07 23:05");
  EXPECT_EQ(api::shortDisplayTime(storetest::wallTime("2024-12-31T00:00:00Z")), "2024-12-31 00:00");
}

// The earliest active expiry drives the card. At 0 and 1 days, words replace the number. A license
// counts as expiring at 14 days or fewer, so 15 gives a count of 0 and the plural label.
TEST(DashboardView, ExpiryOutlookThresholds) {
  struct Case {
    int days;
    std::string display, cls, label;
  };
  for (const auto& c : std::vector<Case>{{0, "Today", "expiry-critical", "Expires Today"},
                                         {1, "Tomorrow", "expiry-critical", "Expires Tomorrow"},
                                         {2, "2", "expiry-warning", "Days to Expiry"},
                                         {14, "14", "expiry-warning", "Days to Expiry"},
                                         {15, "15", "", "Days to Expiry"}}) {
    SCOPED_TRACE(c.days);
    license::ProductConfig pool;
    pool.FloatingLicenses = {floatingLic("F1", 3, dateIn(c.days)),
                             floatingLic("F2", 1, dateIn(90))};
    auto p = build(pool);
    EXPECT_EQ(p.DaysUntilEarliestExpiry, c.days);
    EXPECT_EQ(p.ExpiryDisplay, c.display);
    EXPECT_EQ(p.ExpiryClass, c.cls);
    EXPECT_EQ(p.ExpiryLabel, c.label);
    EXPECT_EQ(p.ExpiringLicenseCount, c.days <= 14 ? 1 : 0);
    EXPECT_EQ(p.ExpiringLicenseLabel, c.days <= 14 ? "1 license expiring" : "0 licenses expiring");
    EXPECT_FALSE(p.AllExpired);
    // The license row of the earliest one.
    ASSERT_EQ(p.LicenseFiles.size(), 2u);
    // Rows are ordered by expiry, so index 0 is F1, the earlier of the two licenses.
    const auto& row = p.LicenseFiles[0];
    EXPECT_EQ(row.Expires, dateIn(c.days));
    EXPECT_EQ(row.Status, "active");
    EXPECT_EQ(row.StatusClass, "");
    EXPECT_EQ(row.DaysLeft, c.days == 0   ? "Expires Today"
                            : c.days == 1 ? "Expires Tomorrow"
                                          : std::to_string(c.days) + " days");
  }
}

// A pool whose only license has expired counts none of its seats, so capacity and every percentage
// are 0. The days figure is also 0, and the row still shows its 5 seats, marked expired.
TEST(DashboardView, OnlyExpiredFloatingLicense) {
  license::ProductConfig pool;
  pool.FloatingLicenses = {floatingLic("F1", 5, "2001-02-03")};
  auto p = build(pool);
  EXPECT_TRUE(p.AllExpired);
  EXPECT_EQ(p.FloatingSeats, 0);
  EXPECT_EQ(p.FloatingExpired, 1);
  EXPECT_EQ(p.FloatingExpiredLabel, "1 expired license");
  EXPECT_EQ(p.NodeLockedExpiredLabel, "0 expired licenses");
  EXPECT_EQ(p.TotalCapacity, 0);
  EXPECT_EQ(p.CombinedPercent, 0);
  EXPECT_EQ(p.DaysUntilEarliestExpiry, 0);
  ASSERT_EQ(p.LicenseFiles.size(), 1u);
  const auto& row = p.LicenseFiles[0];
  EXPECT_EQ(row.Type, "floating");
  EXPECT_EQ(row.BadgeClass, "floating");
  EXPECT_EQ(row.Capacity, "5 seats");
  EXPECT_EQ(row.Status, "expired");
  EXPECT_EQ(row.StatusClass, "lic-expired-status");
  // Expired rows show a fixed placeholder in place of a day count.
  EXPECT_EQ(row.DaysLeft, "\xE2\x80\x94");
  EXPECT_EQ(row.ExpiryClass, "expiry-critical");
}

TEST(DashboardView, SeatFiguresPercentagesAndClasses) {
  {
    // Capacity 3 with one lease of each kind: 33, 66 and 33.
    license::ProductConfig pool;
    pool.FloatingLicenses = {floatingLic("F1", 2, dateIn(100))};
    pool.NodeLockedLicenses = {nodeLic("N1", {"m1"}, dateIn(100))};
    // One lease of each kind against capacity 3, and every percentage is taken against total
    // capacity with the fraction dropped. For example, node-locked is 1*100/3 = 33 and combined is
    // 2*100/3 = 66. Floating is also 33, not 1 of 2 floating seats (50).
    auto p = build(pool, {lease("a", "u", "m9", "floating"), lease("b", "u", "m1", "node_locked")});
    EXPECT_EQ(p.TotalCapacity, 3);
    EXPECT_EQ(p.NodeLockedPercent, 33);
    EXPECT_EQ(p.CombinedPercent, 66);
    EXPECT_EQ(p.FloatingPercent, 33);
    EXPECT_EQ(p.FloatingAvailable, 1);
    EXPECT_EQ(p.FloatingValueClass, "");
    // Node-locked takes the warning class once every listed machine is in use.
    EXPECT_EQ(p.NodeLockedValueClass, "expiry-warning");  // 1 of 1 machines in use
  }
  {
    // A full floating pool, and more leases than seats (no upper limit).
    license::ProductConfig pool;
    pool.FloatingLicenses = {floatingLic("F1", 2, dateIn(100))};
    // Two leases on two seats fill the pool, giving the warning class and 100.
    auto full = build(pool, {lease("a", "u", "m1", "floating"), lease("b", "u", "m2", "floating")});
    EXPECT_EQ(full.FloatingValueClass, "expiry-warning");
    EXPECT_EQ(full.CombinedPercent, 100);
    // Three leases on two seats give 3*100/2 = 150 and 2-3 = -1 available; neither figure is
    // clamped.
    auto over = build(pool, {lease("a", "u", "m1", "floating"), lease("b", "u", "m2", "floating"),
                             lease("c", "u", "m3", "floating")});
    EXPECT_EQ(over.CombinedPercent, 150);
    EXPECT_EQ(over.FloatingAvailable, -1);
    // A lease of another type counts in neither figure but still gets a row.
    auto odd = build(pool, {lease("a", "u", "m1", "weird")});
    EXPECT_EQ(odd.FloatingInUse + odd.NodeLockedInUse, 0);
    ASSERT_EQ(odd.Leases.size(), 1u);
    EXPECT_EQ(odd.Leases[0].BadgeClass, "floating");
  }
  {
    // Machines counted once across licenses; one listed only by an expired license not at all.
    license::ProductConfig pool;
    // N1 and N2 both list m2, so the distinct machines are m1 and m2, a count of 2. m3 appears
    // only under the expired N3 and is left out. With nothing in use, both value classes stay
    // empty.
    pool.NodeLockedLicenses = {nodeLic("N1", {"m1", "m2"}, dateIn(100)),
                               nodeLic("N2", {"m2"}, dateIn(200)),
                               nodeLic("N3", {"m3"}, "2001-01-01")};
    auto p = build(pool);
    EXPECT_EQ(p.NodeLockedCount, 2);
    EXPECT_EQ(p.NodeLockedExpired, 1);
    EXPECT_EQ(p.NodeLockedExpiredLabel, "1 expired license");
    EXPECT_EQ(p.NodeLockedValueClass, "");
    EXPECT_EQ(p.FloatingValueClass, "");
    // Rows: active ones by date, then the expired one.
    ASSERT_EQ(p.LicenseFiles.size(), 3u);
    // N1 (100 days) comes before N2 (200 days), and the expired N3 comes last.
    EXPECT_EQ(p.LicenseFiles[0].Capacity, "2 machines");
    EXPECT_EQ(p.LicenseFiles[1].Capacity, "1 machine");
    EXPECT_EQ(p.LicenseFiles[2].Status, "expired");
    EXPECT_EQ(p.LicenseFiles[0].BadgeClass, "node-locked");
    EXPECT_EQ(p.LicenseFiles[0].Type, "node_locked");
  }
  {
    // Capacity 0 without expired licenses: percentages 0.
    license::ProductConfig pool;
    // A zero-seat pool with a lease in use keeps every percentage at 0 rather than dividing by
    // zero.
    pool.FloatingLicenses = {floatingLic("F1", 0, dateIn(10))};
    auto p = build(pool, {lease("a", "u", "m1", "floating")});
    EXPECT_EQ(p.TotalCapacity, 0);
    EXPECT_EQ(p.CombinedPercent, 0);
    EXPECT_EQ(p.NodeLockedPercent, 0);
    EXPECT_EQ(p.FloatingPercent, 0);
  }
}

TEST(DashboardView, RowOrders) {
  license::ProductConfig pool;
  // Expected license order is active rows by nearest expiry (N1 at 30 days, then F2), then expired
  // rows oldest first (F3 in 1999, then F1 in 2000).
  pool.FloatingLicenses = {floatingLic("F1", 1, "2000-05-01"), floatingLic("F2", 1, dateIn(300)),
                           floatingLic("F3", 1, "1999-05-01")};
  pool.NodeLockedLicenses = {nodeLic("N1", {"m"}, dateIn(30))};
  auto l1 = lease("1", "bob", "m1", "floating", "2025-03-07T10:00:00Z");
  auto l2 = lease("2", "alice", "m2", "floating", "2025-03-07T10:00:00Z");
  auto l3 = lease("3", "alice", "m1", "floating", "2025-03-07T12:00:00Z");
  auto l4 = lease("4", "alice", "m1", "node_locked", "2025-03-07T11:00:00Z");
  // With its processes removed, l4's row shows a count of 0 and an empty heartbeat.
  l4.Processes.clear();
  // With its default process, l3 now has three. Its heartbeat shows the latest one, 09:30 on the
  // 8th, although process 300, last by key, has 08:00.
  l3.Processes["200"] = store::ProcessInfo{"200", storetest::wallTime("2025-03-08T09:30:00Z")};
  l3.Processes["300"] = store::ProcessInfo{"300", storetest::wallTime("2025-03-08T08:00:00Z")};
  auto p = build(pool, {l1, l2, l3, l4});

  std::vector<std::string> expires;
  for (const auto& r : p.LicenseFiles)
    expires.push_back(r.Expires);
  EXPECT_EQ(expires,
            (std::vector<std::string>{dateIn(30), dateIn(300), "1999-05-01", "2000-05-01"}));

  std::vector<std::string> ids;
  for (const auto& l : p.Leases)
    ids.push_back(l.LeaseID);
  // Leases come newest checkout first: 3 at 12:00, then 4 at 11:00. The tie at 10:00 comes out as
  // 2, then 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "3", "2", "1"}));
  EXPECT_EQ(p.Leases[0].ProcessCount, 0);
  EXPECT_EQ(p.Leases[0].LastHeartbeat, "");
  EXPECT_EQ(p.Leases[0].BadgeClass, "node-locked");
  EXPECT_EQ(p.Leases[0].Product, "cad");
  EXPECT_EQ(p.Leases[1].ProcessCount, 3);
  EXPECT_EQ(p.Leases[1].CheckedOutAt, "2025-03-07 12:00");
  EXPECT_EQ(p.Leases[1].LastHeartbeat, "2025-03-08 09:30");
}

// Compiles the real page template against its data shape and reports the template's own error text
// on failure.
TEST(DashboardTemplate, PageTemplateCompiles) {
  auto st = api::checkDashboardTemplate();
  EXPECT_TRUE(st.has_value()) << st.error().text();
}

// T is escaped the same way in double-quoted and single-quoted attributes and in element text. A
// number passes through inside a style attribute. TrustedHTML goes in unescaped as element text.
// Text in href is percent-encoded, but the existing %41 is kept. len T counts the twelve
// characters of the raw text, not the escaped form.
TEST(DashboardTemplate, EscapesForTheContext) {
  using tmpl::Value;
  Value data = Value::Record();
  data.Set("T", Value::Text(R"(<b a="1">&'x)"))
      .Set("N", Value::Int(42))
      .Set("M", Value::TrustedHTML("<i>ok</i>"))
      .Set("U", Value::Text("a b<\"%41"));
  // Compile takes the data as well as the source, so names and value kinds are checked before
  // anything is rendered.
  auto t = tmpl::Template::Compile(
      "t",
      R"(<p title="{{T}}" class='{{T}}'>{{T}}</p><div style="width: {{N}}%">{{M}}</div><a href="x:{{U}}">{{len T}}</a>)",
      data);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  std::string out;
  (*t)->Render(data, out);
  EXPECT_EQ(
      out,
      "<p title=\"&lt;b a=&#34;1&#34;&gt;&amp;&#39;x\" class='&lt;b a=&#34;1&#34;&gt;&amp;&#39;x'>"
      "&lt;b a=&#34;1&#34;&gt;&amp;&#39;x</p><div style=\"width: 42%\"><i>ok</i></div>"
      "<a href=\"x:a%20b%3C%22%41\">12</a>");
}

TEST(DashboardTemplate, RefusesUnknownNamesAndUnsafePlaces) {
  using tmpl::Value;
  Value list = Value::List({Value::Record().Set("Name", Value::Text("x"))});
  Value data = Value::Record();
  data.Set("T", Value::Text("x")).Set("N", Value::Int(1)).Set("M", Value::TrustedHTML("<i>"));
  data.Set("L", list);
  // Every source here must fail to compile. The cases cover unknown names at top level or inside a
  // range, ranging over text, printing a list, and unbalanced or unclosed actions. They also cover
  // values in script, style elements, event handlers, unquoted attributes, attribute-name position
  // or comments; text in a style attribute or at the start of an href; trusted HTML in an
  // attribute; an if that ends inside a different attribute state; and an unclosed tag.
  for (std::string_view src : {
           "{{Missing}}",
           "{{if Missing}}x{{end}}",
           "{{range L}}{{Nope}}{{end}}",
           "{{range T}}x{{end}}",
           "{{L}}",
           "{{if T}}x",
           "x{{end}}",
           "{{T",
           "<script>var x = '{{T}}';</script>",
           "<style>p { color: {{T}} }</style>",
           "<button onclick=\"go('{{T}}')\">x</button>",
           "<p class={{T}}>x</p>",
           "<p {{T}}>x</p>",
           "<!-- {{T}} -->",
           "<p style=\"color: {{T}}\">x</p>",
           "<a href=\"{{T}}\">x</a>",
           "<p title=\"{{M}}\">x</p>",
           "<p title=\"{{if T}}a\"{{end}}>x</p>",
           "<p",
       }) {
    EXPECT_FALSE(tmpl::Template::Compile("t", src, data).has_value()) << src;
  }
  // The same names in good places compile, with range scopes and else branches.
  auto ok = tmpl::Template::Compile(
      "t",
      "{{range L}}<b title=\"{{Name}}{{T}}\">{{Name}}</b>{{else}}none{{end}}{{if or N T}}y{{end}}",
      data);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  std::string out;
  (*ok)->Render(data, out);
  EXPECT_EQ(out, "<b title=\"xx\">x</b>y");
}

namespace {

// Owns a store and a server built on it, with discarded logs and no reload function. Tests vary
// only the licenses, the licenses directory and the admin key.
struct DashboardServer {
  explicit DashboardServer(std::vector<license::LicensePtr> licenses, std::string dir = "/licenses",
                           std::string key = "") {
    store = store::Store::New(5min, "", base::Logger::Discard());
    server = api::Server::NewServer({.licenses = licenses,
                                     .store = store::FileLeaseStore(store),
                                     .heartbeatInterval = 10s,
                                     .licensesDir = std::move(dir),
                                     .adminKey = std::move(key),
                                     .logger = base::Logger::Discard(),
                                     .reloadFunc = nullptr});
  }
  // Releases the server before stopping the store, the reverse of the order they were made in.
  ~DashboardServer() {
    server.reset();
    store->Stop();
  }
  http::Response get(std::string path = "/") { return handlertest::get(*server, path); }
  std::shared_ptr<store::Store> store;
  std::shared_ptr<api::Server> server;
};

}  // namespace

// Any path and query serve the page. An empty directory name gives the not-found banner instead of
// the no-licenses one. With the default directory and no licenses, the no-licenses banner shows.
// An empty admin key yields data-admin-auth false.
TEST(DashboardPage, BannersWhenNothingIsLoaded) {
  {
    DashboardServer s({}, "");
    auto w = s.get("/anything?x=1");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.at(0).first, "Content-Type");
    EXPECT_EQ(w.headers.at(0).second, "text/html; charset=utf-8");
    EXPECT_NE(w.body.find("Licenses directory not found. Create the directory and add .lic files, "
                          "then reload."),
              std::string::npos);
    EXPECT_NE(w.body.find("No products configured"), std::string::npos);
    EXPECT_EQ(w.body.find("No licenses loaded."), std::string::npos);
  }
  {
    DashboardServer s({});
    auto w = s.get();
    EXPECT_NE(
        w.body.find("No licenses loaded. Add .lic files to the licenses directory and reload."),
        std::string::npos);
    EXPECT_NE(w.body.find("No products configured"), std::string::npos);
    EXPECT_NE(w.body.find("data-admin-auth=\"false\""), std::string::npos);
  }
}

// Cards follow product names in byte order, so "Alpha" comes before "alpha" and "alpha" before
// "beta". With licenses loaded there is no banner, and a non-empty key yields data-admin-auth
// true. The favicon is inlined as a data URL whose text is percent-encoded, with no spaces, angle
// brackets, quotes or newlines.
TEST(DashboardPage, CardsInNameOrderWithHeaderAndFavicon) {
  DashboardServer s(
      {floatingLic("1", 1, dateIn(40), "beta"), floatingLic("2", 1, dateIn(40), "alpha"),
       floatingLic("3", 1, dateIn(40), "Alpha")},
      "/licenses", "key");
  auto w = s.get();
  const auto& b = w.body;
  auto a1 = b.find("<h2>Alpha</h2>"), a2 = b.find("<h2>alpha</h2>"), a3 = b.find("<h2>beta</h2>");
  ASSERT_NE(a1, std::string::npos);
  ASSERT_NE(a2, std::string::npos);
  ASSERT_NE(a3, std::string::npos);
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, a3);
  EXPECT_EQ(count(b, "class=\"banner\""), 0u);
  EXPECT_NE(b.find("<title>Calvorent License Server</title>"), std::string::npos);
  EXPECT_NE(b.find("v1.5</span>"), std::string::npos);
  EXPECT_NE(b.find("data-admin-auth=\"true\""), std::string::npos);
  EXPECT_NE(b.find("<span class=\"logo\"><svg"), std::string::npos);
  EXPECT_NE(b.find("href=\"data:image/svg+xml," + api::faviconData() + "\""), std::string::npos);
  EXPECT_TRUE(api::faviconData().starts_with("%3Csvg%20xmlns=")) << api::faviconData();
  EXPECT_EQ(api::faviconData().find_first_of(" <>\"\n"), std::string::npos);
  for (auto text : {"Reload Licenses", "Purge Expired", "Auto-refreshes every 30s", ">Theme<",
                    "Release Lease", "Enter admin key", "Admin Key", "Days to Expiry"}) {
    EXPECT_NE(b.find(text), std::string::npos) << text;
  }
}

TEST(DashboardPage, AllExpiredCardHasNoExpiryFigureOrBar) {
  DashboardServer s(
      {floatingLic("1", 3, "2001-01-01", "old"), floatingLic("2", 4, dateIn(40), "new")});
  auto b = s.get().body;
  // Each card is cut out from its opening tag to its first closing section tag. The all-expired
  // card carries the extra class and shows 0/0, with neither an expiry stat nor a usage bar.
  auto oldCard = b.substr(b.find("<section class=\"card all-expired\" data-product=\"old\">"));
  ASSERT_NE(oldCard.find("</section>"), std::string::npos);
  oldCard = oldCard.substr(0, oldCard.find("</section>"));
  EXPECT_NE(oldCard.find("All licenses for this product have expired"), std::string::npos);
  EXPECT_NE(oldCard.find(">0/0</div>"), std::string::npos);
  EXPECT_NE(oldCard.find("1 expired license</div>"), std::string::npos);
  EXPECT_EQ(oldCard.find("stat-expiry"), std::string::npos);
  EXPECT_EQ(oldCard.find("usage-bar"), std::string::npos);
  EXPECT_NE(oldCard.find("<td class=\"lic-expired-dim\">\xE2\x80\x94</td>"), std::string::npos);
  EXPECT_NE(oldCard.find("<td class=\"lic-expired-status\">expired</td>"), std::string::npos);
  EXPECT_NE(oldCard.find("No active leases"), std::string::npos);

  auto newCard = b.substr(b.find("<section class=\"card\" data-product=\"new\">"));
  newCard = newCard.substr(0, newCard.find("</section>"));
  EXPECT_NE(newCard.find(">0/4</div>"), std::string::npos);
  EXPECT_NE(newCard.find("class=\"usage-bar\""), std::string::npos);
  // A floating bar segment appears only when seats are in use.
  EXPECT_EQ(newCard.find("bar-floating"), std::string::npos);  // nothing in use
  // For a date 40 days away the expiry class is empty, which leaves a trailing space inside the
  // class attribute.
  EXPECT_NE(newCard.find("<td class=\"expiry-date \">" + dateIn(40) + "</td>"), std::string::npos);
  EXPECT_NE(newCard.find("Licenses (1)"), std::string::npos);
  EXPECT_NE(newCard.find("data-key=\"new-licenses\""), std::string::npos);
  EXPECT_NE(newCard.find("data-key=\"new-leases\""), std::string::npos);
  EXPECT_NE(newCard.find("Active Leases (0)"), std::string::npos);
}

// Lease and product values with HTML-special characters must be escaped in text, data attributes,
// headings and data-key names. One lease on 4 seats draws a 25% bar, and 5 days to expiry takes
// the warning class.
TEST(DashboardPage, LeaseValuesAreEscapedEverywhere) {
  DashboardServer s({floatingLic("1", 4, dateIn(5), "cad<&>")});
  auto l = storetest::makeLease("id\"'<x>", "<img src=x onerror=alert(1)>", "m&1", "cad<&>",
                                "floating", "7", base::Now());
  ASSERT_TRUE(s.store->Checkout(l, 4).has_value());
  auto b = s.get().body;
  EXPECT_EQ(b.find("<img src=x"), std::string::npos);
  EXPECT_NE(b.find("<td>&lt;img src=x onerror=alert(1)&gt;</td>"), std::string::npos);
  EXPECT_NE(b.find("data-user=\"&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
  EXPECT_NE(b.find("data-lease-id=\"id&#34;&#39;&lt;x&gt;\""), std::string::npos);
  EXPECT_NE(b.find("data-product=\"cad&lt;&amp;&gt;\""), std::string::npos);
  EXPECT_NE(b.find("data-machine=\"m&amp;1\""), std::string::npos);
  EXPECT_NE(b.find("<h2>cad&lt;&amp;&gt;</h2>"), std::string::npos);
  EXPECT_NE(b.find("data-key=\"cad&lt;&amp;&gt;-leases\""), std::string::npos);
  EXPECT_NE(b.find("Active Leases (1)"), std::string::npos);
  EXPECT_NE(b.find("style=\"width: 25%\""), std::string::npos);
  EXPECT_NE(b.find("<div class=\"stat-value expiry-warning\">5</div>"), std::string::npos);
  EXPECT_NE(b.find("1 license expiring"), std::string::npos);
}

// One page is built per store state and shared: a reader still sees its own change,
// made just before it asked, while others change the store and read at the same time.
TEST(DashboardPage, SharedPageShowsTheReadersOwnAcknowledgedChange) {
  // Four threads each check out 12 leases, alternating between products A and B. 1000 seats per
  // product leave room for all 48. After each checkout a thread reads the page for its own lease.
  // In even rounds it removes the lease and reads again to see it gone.
  DashboardServer s(
      {floatingLic("1", 1000, dateIn(40), "A"), floatingLic("2", 1000, dateIn(40), "B")});
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = "lease-" + std::to_string(t) + "-" + std::to_string(i);
        auto l =
            storetest::makeLease(id, "u", id, (i % 2) ? "A" : "B", "floating", "7", base::Now());
        // A failed checkout is counted and its page checks are skipped, since there is nothing to
        // look for.
        if (!s.store->Checkout(l, 1000)) {
          failures++;
          continue;
        }
        const std::string mark = "data-lease-id=\"" + id + "\"";
        // The page read right after a checkout must show that lease, even while other threads
        // change the store and a shared page may be served.
        if (s.get().body.find(mark) == std::string::npos) failures++;
        if (i % 2 == 0) {
          if (!s.store->ForceRemove(id)) failures++;
          if (s.get().body.find(mark) != std::string::npos) failures++;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  // Only the odd rounds' leases remain: 4 * 12 / 2 = 24 rows.
  EXPECT_EQ(count(s.get().body, "data-lease-id=\""), static_cast<size_t>(kThreads * kRounds / 2));
}
