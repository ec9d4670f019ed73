// Computing the dashboard's figures, classes and rows.
#include "api/dashboard_view.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "api/dashboard_resources.hpp"
#include "base/strings.hpp"

namespace api {

namespace {

constexpr std::string_view kExpiryWarning = "expiry-warning";
constexpr std::string_view kExpiryCritical = "expiry-critical";
constexpr std::string_view kStatusExpired = "expired";
constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kEmDash = "\xE2\x80\x94";
// A license within this many days of expiry gets the warning class.
constexpr int64_t kWarningDays = 14;

// Percent-encoding of a URL path segment: unreserved characters and $ & + : = @ stay.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps c >> 4 within 0..15 for bytes of 0x80 and above.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each byte that is not kept becomes % plus two upper-case hex digits: a space becomes %20,
      // and '<' becomes %3C.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Only exactly 1 takes the singular: 0 gives "0 days", and -1 gives "-1 days".
std::string pluralize(int64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out += ' ';
  out += n == 1 ? singular : plural;
  return out;
}

// Fewer than 2 days, including negative counts, gives critical. 2 to 14 gives warning, and 15 or
// more gives no class. For example, 10 days gives "expiry-warning".
std::string expiryDateClass(std::string_view expires, base::SysNanos now) {
  int64_t days = license::DaysUntil(expires, now);
  if (days < 2) return std::string(kExpiryCritical);
  if (days > kWarningDays) return "";
  return std::string(kExpiryWarning);
}

std::string trimExpiry(std::string_view expires) {
  // Keeps the text before the first 'T', so "YYYY-MM-DDThh:mm:ssZ" becomes "YYYY-MM-DD". Text
  // without a 'T' is returned whole.
  return std::string(expires.substr(0, expires.find('T')));
}

dashboardLicenseFile buildDashboardLicenseFile(const license::License& lic,
                                               std::string_view badgeClass, std::string capacity,
                                               base::SysNanos now) {
  dashboardLicenseFile f;
  f.Type = lic.Type;
  f.BadgeClass = badgeClass;
  f.Capacity = std::move(capacity);
  f.Expires = trimExpiry(lic.Expires);
  f.ExpiryClass = expiryDateClass(lic.Expires, now);
  bool valid = lic.Validate(now).has_value();
  f.Status = valid ? kStatusActive : kStatusExpired;
  f.StatusClass = valid ? "" : "lic-expired-status";
  // An invalid license shows a dash in place of a day count, and DaysUntilExpiry is not consulted.
  if (!valid) {
    f.DaysLeft = kEmDash;
  } else {
    int64_t days = lic.DaysUntilExpiry(now);
    f.DaysLeft = days == 0   ? "Expires Today"
                 : days == 1 ? "Expires Tomorrow"
                             : pluralize(days, "day", "days");
  }
  return f;
}

std::string shortDisplayTime(const base::Time& t) {
  using namespace std::chrono;
  // Shifts the UTC wall time by the carried offset, then floors to whole minutes, so seconds are
  // cut off, not rounded.
  auto local = floor<minutes>(t.wall + seconds(t.offsetSeconds));
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(local - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return buf;
}

dashboardProduct buildDashboardProduct(const std::string& name, const license::ProductConfig& pool,
                                       std::vector<store::Lease> leases, base::SysNanos now) {
  // The pointers refer to this overload's own by-value vector, which outlives the call below.
  std::vector<const store::Lease*> refs;
  refs.reserve(leases.size());
  for (const auto& l : leases)
    refs.push_back(&l);
  return buildDashboardProduct(name, pool, refs, now);
}

dashboardProduct buildDashboardProduct(const std::string& name, const license::ProductConfig& pool,
                                       const std::vector<const store::Lease*>& leases,
                                       base::SysNanos now) {
  dashboardProduct p;
  p.Product = name;

  // A set, so a machine named by several valid node-locked licenses counts once.
  std::set<std::string> machines;
  // Only valid licenses reach this. One with at most 14 days left adds one to the expiring count.
  auto countExpiring = [&](const license::License& lic) {
    if (lic.DaysUntilExpiry(now) <= kWarningDays) ++p.ExpiringLicenseCount;
  };
  for (const auto& lic : pool.FloatingLicenses) {
    if (lic->Validate(now)) {
      p.FloatingSeats = license::AddSeats(p.FloatingSeats, lic->Seats);
      countExpiring(*lic);
    } else {
      ++p.FloatingExpired;
    }
  }
  for (const auto& lic : pool.NodeLockedLicenses) {
    if (lic->Validate(now)) {
      machines.insert(lic->Machines.begin(), lic->Machines.end());
      countExpiring(*lic);
    } else {
      ++p.NodeLockedExpired;
    }
  }
  p.NodeLockedCount = static_cast<int64_t>(machines.size());
  // Leases of any other type count toward neither in-use figure.
  for (const store::Lease* l : leases) {
    if (l->LeaseType == license::TypeFloating) ++p.FloatingInUse;
    if (l->LeaseType == license::TypeNodeLocked) ++p.NodeLockedInUse;
  }

  p.FloatingAvailable = p.FloatingSeats - p.FloatingInUse;
  // Flags the value once every seat is taken. A pool with no floating seats is never flagged.
  p.FloatingValueClass =
      p.FloatingSeats >= 1 && p.FloatingInUse >= p.FloatingSeats ? kExpiryWarning : "";
  p.NodeLockedValueClass =
      p.NodeLockedCount >= 1 && p.NodeLockedInUse >= p.NodeLockedCount ? kExpiryWarning : "";
  p.TotalCapacity = license::AddSeats(p.NodeLockedCount, p.FloatingSeats);
  // FloatingPercent is taken as a difference so the two bar segments always add up to
  // CombinedPercent despite integer division. With capacity 6 and one of each in use: node 16,
  // combined 33, floating 17.
  if (p.TotalCapacity >= 1) {
    p.NodeLockedPercent = p.NodeLockedInUse * 100 / p.TotalCapacity;
    p.CombinedPercent = (p.FloatingInUse + p.NodeLockedInUse) * 100 / p.TotalCapacity;
    p.FloatingPercent = p.CombinedPercent - p.NodeLockedPercent;
  }
  p.FloatingExpiredLabel = pluralize(p.FloatingExpired, "expired license", "expired licenses");
  p.NodeLockedExpiredLabel = pluralize(p.NodeLockedExpired, "expired license", "expired licenses");

  int64_t days = pool.DaysUntilEarliestExpiry(now);
  p.DaysUntilEarliestExpiry = days;
  p.ExpiryDisplay = days == 0 ? "Today" : days == 1 ? "Tomorrow" : std::to_string(days);
  // Today and tomorrow are critical, up to 14 days is warning, and anything later gets no class.
  p.ExpiryClass = days <= 1 ? kExpiryCritical : days <= kWarningDays ? kExpiryWarning : "";
  p.ExpiryLabel = days == 0 ? "Expires Today" : days == 1 ? "Expires Tomorrow" : "Days to Expiry";
  p.ExpiringLicenseLabel =
      pluralize(p.ExpiringLicenseCount, "license expiring", "licenses expiring");
  p.AllExpired = !pool.HasAnyValidLicense(now);

  for (const auto& lic : pool.FloatingLicenses) {
    p.LicenseFiles.push_back(
        buildDashboardLicenseFile(*lic, "floating", pluralize(lic->Seats, "seat", "seats"), now));
  }
  for (const auto& lic : pool.NodeLockedLicenses) {
    auto n = static_cast<int64_t>(lic->Machines.size());
    p.LicenseFiles.push_back(
        buildDashboardLicenseFile(*lic, "node-locked", pluralize(n, "machine", "machines"), now));
  }
  // Valid files come first, then earlier expiry. The trimmed dates are compared as text. std::sort
  // is not stable, so equal keys may come out in any order.
  std::sort(p.LicenseFiles.begin(), p.LicenseFiles.end(),
            [](const dashboardLicenseFile& a, const dashboardLicenseFile& b) {
              bool ae = a.Status == kStatusExpired, be = b.Status == kStatusExpired;
              if (ae != be) return !ae;
              return a.Expires < b.Expires;
            });

  p.Leases.reserve(leases.size());
  for (const store::Lease* lp : leases) {
    const store::Lease& l = *lp;
    dashboardLease d;
    d.LeaseID = l.ID;
    d.Product = name;
    d.User = l.User;
    d.MachineID = l.MachineID;
    d.LeaseType = l.LeaseType;
    d.BadgeClass = l.LeaseType == license::TypeNodeLocked ? "node-locked" : "floating";
    d.CheckedOutAt = shortDisplayTime(l.CheckedOutAt);
    // Processes without a heartbeat are skipped. If none has one, LastHeartbeat stays empty.
    const base::Time* latest = nullptr;
    for (const auto& [pid, proc] : l.Processes) {
      if (!proc.HasHeartbeat) continue;
      if (!latest || proc.LastHeartbeat.wall > latest->wall) latest = &proc.LastHeartbeat;
    }
    if (latest) d.LastHeartbeat = shortDisplayTime(*latest);
    d.ProcessCount = static_cast<int64_t>(l.Processes.size());
    p.Leases.push_back(std::move(d));
  }
  // Rows are ordered by user, then machine, then checkout time. The time is compared as its
  // minute-resolution display text.
  std::sort(p.Leases.begin(), p.Leases.end(), [](const dashboardLease& a, const dashboardLease& b) {
    if (a.User != b.User) return a.User < b.User;
    if (a.MachineID != b.MachineID) return a.MachineID < b.MachineID;
    return a.CheckedOutAt < b.CheckedOutAt;
  });
  return p;
}

std::string_view logoSVG() {
  return resources::logo_svg;
}

std::string faviconData() {
  // Trims the logo's surrounding whitespace, then percent-encodes it so it fits in one URL path
  // segment.
  return escapePathSegment(base::TrimSpace(logoSVG()));
}

}  // namespace api
