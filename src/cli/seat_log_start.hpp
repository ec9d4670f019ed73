// Starting the seat log on the lease store: the leases it holds, then every lease that
// takes or gives back a seat.
#pragma once

#include <memory>

#include "base/log.hpp"
#include "store/lease_store.hpp"
#include "usage/seat_log.hpp"

namespace cli {

std::shared_ptr<usage::SeatLog> startSeatLog(store::LeaseStore& leaseStore,
                                             usage::SeatLog::Options options,
                                             const base::Logger& logger);

}  // namespace cli
