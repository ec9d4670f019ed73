// The JSON form of a lease, written for the lease file and the status replies and read
// back from the lease file.
#include "store/lease.hpp"

#include <boost/json/value.hpp>

namespace store {

// Each time is written as quoted RFC 3339 text: the writer gets a raw opening quote, AppendRFC3339
// adds the time straight to the writer's output string, and the closing quote is appended by hand.
// The same is done for each heartbeat below.
void WriteLease(base::json::Writer& w, const Lease& lease) {
  std::string& out = w.out();
  w.BeginObject();
  w.Key("lease_id").String(lease.ID);
  w.Key("user").String(lease.User);
  w.Key("machine_id").String(lease.MachineID);
  w.Key("product").String(lease.Product);
  w.Key("lease_type").String(lease.LeaseType);
  w.Key("checked_out_at").Raw("\"");
  base::AppendRFC3339(out, lease.CheckedOutAt);
  out += '"';
  w.Key("processes").BeginObject();
  // Processes come out in the map's ascending PID order, so the same lease always yields the same
  // text.
  for (const auto& [key, p] : lease.Processes) {
    w.Key(key).BeginObject();
    w.Key("pid").String(p.PID);
    w.Key("last_heartbeat").Raw("\"");
    base::AppendRFC3339(out, p.LastHeartbeat);
    out += '"';
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

namespace {

base::Error typeError(std::string_view field, const boost::json::value& v, std::string_view want) {
  return base::json::TypeError(field, v.kind(), want);
}

// Reads a time member: absent or null leaves `t` as it is.
base::Status readTime(const boost::json::object& obj, std::string_view name, base::Time& t) {
  const boost::json::value* v = base::json::FindMember(obj, name);
  // An absent member and a null one are treated alike, and `t` keeps whatever value the caller
  // gave it.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(typeError(name, *v, "time"));
  const auto& s = v->get_string();
  auto parsed = base::ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!parsed) return base::Fail(parsed.error());
  t = *parsed;
  return {};
}

base::Result<ProcessInfo> readProcess(const boost::json::object& obj) {
  ProcessInfo p;
  const base::json::Field fields[] = {base::json::Field::Str("pid", &p.PID)};
  if (auto st = base::json::Decode(obj, fields); !st) return base::Fail(st.error());
  if (auto st = readTime(obj, "last_heartbeat", p.LastHeartbeat); !st) {
    return base::Fail(st.error());
  }
  // HasHeartbeat is true only when last_heartbeat is present and not null. Otherwise LastHeartbeat
  // keeps the default it was built with.
  const boost::json::value* t = base::json::FindMember(obj, "last_heartbeat");
  p.HasHeartbeat = t != nullptr && !t->is_null();
  return p;
}

}  // namespace

base::Result<Lease> ReadLease(const boost::json::value& v) {
  Lease lease;
  // A JSON null reads as an empty lease, not as an error.
  if (v.is_null()) return lease;
  if (!v.is_object()) return base::Fail(typeError("lease", v, "object"));
  const auto& obj = v.get_object();
  const base::json::Field fields[] = {
      base::json::Field::Str("lease_id", &lease.ID),
      base::json::Field::Str("user", &lease.User),
      base::json::Field::Str("machine_id", &lease.MachineID),
      base::json::Field::Str("product", &lease.Product),
      base::json::Field::Str("lease_type", &lease.LeaseType),
  };
  // Decode fills the five string members and fails on the first one of the wrong type.
  if (auto st = base::json::Decode(v, fields); !st) return base::Fail(st.error());
  if (auto st = readTime(obj, "checked_out_at", lease.CheckedOutAt); !st) {
    return base::Fail(st.error());
  }
  const boost::json::value* procs = base::json::FindMember(obj, "processes");
  // Without a processes member, or with a null one, the lease has no processes.
  if (!procs || procs->is_null()) return lease;
  if (!procs->is_object()) return base::Fail(typeError("processes", *procs, "object"));
  for (const auto& kv : procs->get_object()) {
    const auto& pv = kv.value();
    // A process entry of null stands for no process; it is left out.
    if (pv.is_null()) continue;
    // The error names the "processes" field, not the key of the bad entry.
    if (!pv.is_object()) return base::Fail(typeError("processes", pv, "object"));
    auto p = readProcess(pv.get_object());
    if (!p) return base::Fail(p.error());
    // The map key is the entry's member name, not its pid field, so the two can differ. A later
    // entry with the same key replaces an earlier one.
    lease.Processes[std::string(kv.key())] = std::move(*p);
  }
  return lease;
}

}  // namespace store
