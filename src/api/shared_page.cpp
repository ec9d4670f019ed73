// One built page per state, shared by its readers.
#include "api/shared_page.hpp"

namespace api {

SharedText SharedPage::Get(const PageState& state, const std::function<std::string()>& build) {
  if (state.version == 0) return std::make_shared<const std::string>(build());
  std::lock_guard lock(mu_);
  // A page of the same or a newer store state serves when all else it shows is the same.
  if (page_ && state_.version >= state.version && state_.second == state.second &&
      state_.products == state.products && state_.verification == state.verification &&
      state_.other == state.other) {
    return page_;
  }
  auto page = std::make_shared<const std::string>(build());
  state_ = state;
  page_ = page;
  return page;
}

}  // namespace api
