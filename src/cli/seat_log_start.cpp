// The store's lease changes as seat log events.
#include "cli/seat_log_start.hpp"

namespace cli {

namespace {

usage::LeaseRef ref(const store::Lease& l) {
  return usage::LeaseRef{l.ID, l.User, l.MachineID, l.LeaseType};
}

std::string_view reason(store::LeaseEnd why) {
  switch (why) {
    case store::LeaseEnd::CheckedIn:
      return usage::kReasonCheckin;
    case store::LeaseEnd::Reaped:
      return usage::kReasonReaped;
    case store::LeaseEnd::Released:
      break;
  }
  return usage::kReasonReleased;
}

}  // namespace

std::shared_ptr<usage::SeatLog> startSeatLog(store::LeaseStore& leaseStore,
                                             usage::SeatLog::Options options,
                                             const base::Logger& logger) {
  std::shared_ptr<usage::SeatLog> log;
  leaseStore.Watch([&](const std::vector<store::Lease>& held) {
    std::vector<usage::OpenLease> open;
    open.reserve(held.size());
    for (const auto& l : held)
      open.push_back({l.Product, ref(l)});
    log = usage::SeatLog::Open(std::move(options), logger, std::move(open));
    // The watch shares the log, so a store that outlives the serve command's own
    // reference never calls into a log that is gone.
    return store::LeaseWatch{
        [log](const store::Lease& l, const base::Time* at) {
          log->LeaseStarted(l.Product, ref(l), at);
        },
        [log](const store::Lease& l, store::LeaseEnd why, const base::Time* at) {
          log->LeaseEnded(l.Product, ref(l), reason(why), at);
        }};
  });
  return log;
}

}  // namespace cli
