// The seat log's line format.
#include "usage/event.hpp"

#include <boost/json/parse.hpp>

#include "base/json.hpp"

namespace usage {

// Linear scan of kDenialReasons, so the index follows the order reports list them: "expired" gives
// 1, and any text not in the list gives -1.
int DenialIndex(std::string_view reason) {
  for (int i = 0; i < static_cast<int>(std::size(kDenialReasons)); ++i) {
    if (kDenialReasons[i] == reason) return i;
  }
  return -1;
}

namespace {

// With withID false, as for denied events, only user and machine_id are written, and lease_id and
// lease_type are left out of the line; otherwise the order is lease_id, user, machine_id,
// lease_type.
void writeLease(base::json::Writer& w, const LeaseRef& l, bool withID) {
  if (withID) w.Key("lease_id").String(l.lease_id);
  w.Key("user").String(l.user).Key("machine_id").String(l.machine_id);
  if (withID) w.Key("lease_type").String(l.lease_type);
}

// An absent member leaves `out` untouched and still succeeds. A present member that is not a
// string fails the whole line.
bool take(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;  // absent members stay empty
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool takeLease(const boost::json::object& o, LeaseRef& l) {
  return take(o, "lease_id", l.lease_id) && take(o, "user", l.user) &&
         take(o, "machine_id", l.machine_id) && take(o, "lease_type", l.lease_type);
}

// The lines the writer makes, read without building a JSON tree: members in any order,
// text values without escapes, the count a plain integer. Anything else (escapes, other
// value kinds, a torn line) is left to the full JSON reader.
class fastLine {
 public:
  explicit fastLine(std::string_view s) : s_(s) {}

  // The view is reused from line to line, so every field is reset first; clear() keeps the lease
  // list's storage. A repeated key overwrites the earlier value. The count is only checked to be
  // digits and is then dropped. Members whose keys are not listed here must be strings and are
  // ignored.
  bool Read(EventView& e) {
    std::string_view stamp;
    e.event = e.product = e.reason = {};
    e.lease = {};
    e.leases.clear();
    bool ok = object([&](std::string_view key) {
      if (key == "leases") return leases(e.leases);
      if (key == "count") return integer();
      std::string_view v;
      if (!text(v)) return false;
      if (key == "time") {
        stamp = v;
      } else if (key == "event") {
        e.event = v;
      } else if (key == "product") {
        e.product = v;
      } else if (key == "reason") {
        e.reason = v;
      } else {
        lease(key, v, e.lease);
      }
      return true;
    });
    // The whole line must be consumed. Since no whitespace is skipped anywhere, a space or a
    // trailing carriage return makes this reader fail and leaves the line to slowLine.
    if (!ok || i_ != s_.size()) return false;
    auto t = base::ParseRFC3339(stamp);
    if (!t) return false;
    e.time = *t;
    return true;
  }

 private:
  static void lease(std::string_view key, std::string_view v, LeaseView& l) {
    if (key == "lease_id") {
      l.lease_id = v;
    } else if (key == "user") {
      l.user = v;
    } else if (key == "machine_id") {
      l.machine_id = v;
    } else if (key == "lease_type") {
      l.lease_type = v;
    }
  }

  bool lit(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // The value runs to the next quote. Any backslash rejects it, because an escaped quote would
  // have cut the value short: in "a\"b" the scan stops after the backslash. The result is a view
  // into the line.
  bool text(std::string_view& out) {
    if (!lit('"')) return false;
    auto end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    out = s_.substr(i_, end - i_);
    if (out.find('\\') != std::string_view::npos) return false;
    i_ = end + 1;
    return true;
  }

  // Accepts one or more ASCII digits only. A sign, fraction or exponent fails further on, for
  // example "1.0" stops at the '.', which is neither ',' nor '}'.
  bool integer() {
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
      ++i_;
    return i_ > start;
  }

  // Accepts "{}" or comma-separated members with no trailing comma. `member` reads the value and
  // returns false to abandon the line.
  template <class F>
  bool object(F&& member) {
    if (!lit('{')) return false;
    if (lit('}')) return true;
    do {
      std::string_view key;
      if (!text(key) || !lit(':') || !member(key)) return false;
    } while (lit(','));
    return lit('}');
  }

  // Each element must be an object whose members are all strings. A nested non-string value fails
  // the line.
  bool leases(std::vector<LeaseView>& out) {
    if (!lit('[')) return false;
    if (lit(']')) return true;
    do {
      LeaseView l;
      bool ok = object([&](std::string_view key) {
        std::string_view v;
        if (!text(v)) return false;
        lease(key, v, l);
        return true;
      });
      if (!ok) return false;
      out.push_back(std::move(l));
    } while (lit(','));
    return lit(']');
  }

  // Views into the caller's line. The cursor only moves forward and is not restored when a read
  // fails.
  std::string_view s_;
  std::size_t i_ = 0;
};

bool knownKind(std::string_view event) {
  return event == kInUse || event == kLeaseStart || event == kLeaseEnd || event == kDenied;
}

LeaseRef toRef(const LeaseView& l) {
  return LeaseRef{std::string(l.lease_id), std::string(l.user), std::string(l.machine_id),
                  std::string(l.lease_type)};
}

// The views point into `l`, so they are valid only while that LeaseRef lives and is unchanged.
LeaseView toView(const LeaseRef& l) {
  return LeaseView{l.lease_id, l.user, l.machine_id, l.lease_type};
}

// The lines the fast reader leaves: read as JSON, members in any order, escapes and all.
std::optional<Event> slowLine(std::string_view line) {
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through `ec` instead of throwing.
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  Event e;
  std::string stamp;
  if (!take(o, "time", stamp) || !take(o, "event", e.event) || !take(o, "product", e.product) ||
      !take(o, "reason", e.reason) || !takeLease(o, e.lease)) {
    return std::nullopt;
  }
  auto t = base::ParseRFC3339(stamp);
  if (!t) return std::nullopt;
  e.time = *t;
  // An in_use line must carry a leases array, though it may be empty, and every element must be an
  // object with string lease members.
  if (e.event == kInUse) {
    auto it = o.find("leases");
    if (it == o.end() || !it->value().is_array()) return std::nullopt;
    for (const auto& item : it->value().get_array()) {
      if (!item.is_object()) return std::nullopt;
      LeaseRef l;
      if (!takeLease(item.get_object(), l)) return std::nullopt;
      e.leases.push_back(std::move(l));
    }
  } else if (e.event != kLeaseStart && e.event != kLeaseEnd && e.event != kDenied) {
    return std::nullopt;
  }
  return e;
}

}  // namespace

void AppendLine(std::string& out, const Event& e) {
  std::string stamp = base::FormatRFC3339(e.time);
  base::json::Writer w(out);
  w.BeginObject().Key("time").String(stamp).Key("event").String(e.event).Key("product").String(
      e.product);
  // The count is written before the leases and always equals their number. Any event text other
  // than in_use or denied takes the last branch and is written with a full lease.
  if (e.event == kInUse) {
    w.Key("count").Int(static_cast<int64_t>(e.leases.size())).Key("leases").BeginArray();
    for (const auto& l : e.leases) {
      w.BeginObject();
      writeLease(w, l, true);
      w.EndObject();
    }
    w.EndArray();
  } else if (e.event == kDenied) {
    writeLease(w, e.lease, false);
    w.Key("reason").String(e.reason);
  } else {
    writeLease(w, e.lease, true);
    if (e.event == kLeaseEnd) w.Key("reason").String(e.reason);
  }
  w.EndObject();
  out += '\n';
}

std::optional<Event> ParseLine(std::string_view line) {
  EventView v;
  // Only lines the fast reader rejects go to slowLine, which checks the kind itself. A fast read
  // with an unknown kind is refused outright.
  if (!fastLine(line).Read(v)) return slowLine(line);
  if (!knownKind(v.event)) return std::nullopt;
  Event e{v.time,         std::string(v.event),  std::string(v.product),
          toRef(v.lease), std::string(v.reason), {},
          false};
  e.leases.reserve(v.leases.size());
  for (const auto& l : v.leases)
    e.leases.push_back(toRef(l));
  return e;
}

bool ReadLine(std::string_view line, EventView& out) {
  // Drops the Event owned by the previous line, so a fast read leaves nothing behind.
  out.owned.reset();
  if (fastLine(line).Read(out)) return knownKind(out.event);
  auto e = slowLine(line);
  if (!e) return false;
  // The slow-path Event is kept on the heap, so the views taken next stay valid even when `out`
  // itself is moved.
  out.owned = std::make_unique<Event>(std::move(*e));
  ViewOf(*out.owned, out);
  return true;
}

void ViewOf(const Event& e, EventView& out) {
  out.time = e.time;
  out.event = e.event;
  out.product = e.product;
  out.reason = e.reason;
  out.lease = toView(e.lease);
  out.leases.clear();
  for (const auto& l : e.leases)
    out.leases.push_back(toView(l));
}

}  // namespace usage
