// A page built once for the state it shows and shared by every request that reads that
// state (the dashboard), so that concurrent readers of an unchanged store do the work
// once and hold one copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/shared_replies.hpp"
#include "license/pools.hpp"

namespace api {

// What a page shows besides the clock's second: the store state (0 for a store that
// numbers none, whose pages are never shared), the pools, the verification outcome and
// any other input in one text (the seat log's files, say).
struct PageState {
  uint64_t version = 0;
  int64_t second = 0;
  license::ProductMapPtr products;
  std::shared_ptr<const void> verification;
  std::string other;
};

// Thread safety: any number of threads may call Get at once. One page is built at a
// time; a request that waited for a build of its own state gets that page. A request is
// never handed a page of an older store state than it asked for.
class SharedPage {
 public:
  SharedText Get(const PageState& state, const std::function<std::string()>& build);

 private:
  std::mutex mu_;  // held while building
  PageState state_;
  SharedText page_;
};

}  // namespace api
