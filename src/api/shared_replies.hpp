// The leases of one store state, grouped by product, and the status reply built from
// them: built once per state and shared by every request that reads that state, so that
// concurrent readers of an unchanged store do the work once and hold one copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "license/pools.hpp"
#include "store/lease_store.hpp"

namespace api {

using SharedText = std::shared_ptr<const std::string>;

// The leases of one product, in lease ID order, and how many of them are of each type.
struct ProductLeases {
  int64_t floating = 0;
  int64_t nodeLocked = 0;
  std::vector<store::LeaseTextPtr> leases;
};

// Every lease of one store state by product name.
struct LeaseGroups {
  uint64_t version = 0;  // the store's number of the state; 0 for a store without numbers
  std::size_t total = 0;
  std::map<std::string, ProductLeases, std::less<>> byProduct;

  const ProductLeases* Find(std::string_view product) const;
};

// Thread safety: every call may come from any number of threads. A reader is never
// handed a state older than the one the store showed it after the reader's own call
// began, so a request sees every change acknowledged before it; it may be handed a newer
// one that another request fetched meanwhile.
class SharedReplies {
 public:
  // The leases of the store's current state (the store's own answer when it cannot
  // number its states).
  base::Result<std::shared_ptr<const LeaseGroups>> Groups(store::LeaseStore& store);

  // The body of GET /v1/status for `products` (not empty) as shared pieces, without the
  // final line break. Each product's part is kept and built again only when its counts,
  // its pool's figures or its leases changed.
  base::Result<std::vector<SharedText>> StatusBody(store::LeaseStore& store,
                                                   const license::ProductMapPtr& products,
                                                   std::chrono::nanoseconds heartbeatInterval,
                                                   base::SysNanos now);

 private:
  struct Segment {
    std::string head;  // the product's members before its leases
    std::vector<store::LeaseTextPtr> leases;
    SharedText text;  // head, leases and the closing "]}"
  };
  SharedText segmentLocked(const std::string& product, std::string head,
                           const std::vector<store::LeaseTextPtr>& leases);

  std::mutex mu_;
  std::shared_ptr<const LeaseGroups> groups_;
  // The last status body and what it was built from: the pools, the second of `now`
  // and the store state.
  std::vector<SharedText> status_;
  license::ProductMapPtr statusProducts_;
  int64_t statusSecond_ = 0;
  uint64_t statusVersion_ = 0;
  std::chrono::nanoseconds statusInterval_{};
  std::map<std::string, Segment, std::less<>> segments_;
};

}  // namespace api
