// One line of the seat log: a seat taken or given back, a checkout turned away, or the
// leases open at one instant; written as one JSON object per line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace usage {

inline constexpr std::string_view kLeaseStart = "lease_start";
inline constexpr std::string_view kLeaseEnd = "lease_end";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kInUse = "in_use";

// Why a lease ended.
inline constexpr std::string_view kReasonCheckin = "checkin";
inline constexpr std::string_view kReasonReaped = "reaped";
inline constexpr std::string_view kReasonReleased = "released";
inline constexpr std::string_view kReasonPurged = "purged";

// Why a checkout was turned away, in the order reports list them.
inline constexpr std::string_view kReasonNoSeats = "no_seats";
inline constexpr std::string_view kReasonExpired = "expired";
inline constexpr std::string_view kReasonNotAuthorized = "not_authorized";
inline constexpr std::string_view kReasonUnknownProduct = "unknown_product";
inline constexpr std::string_view kDenialReasons[] = {kReasonNoSeats, kReasonExpired,
                                                      kReasonNotAuthorized, kReasonUnknownProduct};
// The index of a denial reason in kDenialReasons, or -1.
int DenialIndex(std::string_view reason);

// One open lease as the log knows it.
struct LeaseRef {
  std::string lease_id;
  std::string user;
  std::string machine_id;
  std::string lease_type;
};

struct Event {
  base::Time time;
  std::string event;  // one of kLeaseStart, kLeaseEnd, kDenied, kInUse
  std::string product;
  LeaseRef lease;                // lease_start, lease_end; user and machine_id also for denied
  std::string reason;            // lease_end, denied
  std::vector<LeaseRef> leases;  // in_use: the product's open leases
  // Not written: the names are already as the log keeps them (read back from it).
  bool stored = false;
};

// A lease as read in place from a line.
struct LeaseView {
  std::string_view lease_id, user, machine_id, lease_type;
};

// One line read in place: its texts are views into the line, or into `owned` for a line
// that only the full JSON reader could read. Valid while the line is; reused from line
// to line, so its list keeps its storage.
struct EventView {
  base::Time time;
  std::string_view event, product, reason;
  LeaseView lease;
  std::vector<LeaseView> leases;
  std::unique_ptr<Event> owned;
};

// Appends `e` as one JSON line (with its line end). Members: time, event, product, then
// the ones that apply to the kind.
void AppendLine(std::string& out, const Event& e);
// Reads one line written by AppendLine; nothing for a line that is not one (a torn
// write, a stray edit).
std::optional<Event> ParseLine(std::string_view line);
// ParseLine without the copies: false for a line that is not an event.
bool ReadLine(std::string_view line, EventView& out);
// `e` seen through `out` (views into `e` itself; `out.owned` is left alone).
void ViewOf(const Event& e, EventView& out);

}  // namespace usage
