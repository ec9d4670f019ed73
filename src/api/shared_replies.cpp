// Shared lease groups and the status reply in kept pieces.
#include "api/shared_replies.hpp"

#include "api/status_records.hpp"
#include "base/json.hpp"
#include "license/license.hpp"

namespace api {

namespace {

std::shared_ptr<const LeaseGroups> group(const store::LeaseTexts& texts) {
  auto g = std::make_shared<LeaseGroups>();
  g->version = texts.version;
  g->total = texts.leases.size();
  for (const auto& t : texts.leases) {
    auto it = g->byProduct.find(t->product);
    if (it == g->byProduct.end()) it = g->byProduct.emplace(t->product, ProductLeases{}).first;
    ProductLeases& p = it->second;
    if (t->leaseType == license::TypeFloating) {
      p.floating++;
    } else if (t->leaseType == license::TypeNodeLocked) {
      p.nodeLocked++;
    }
    p.leases.push_back(t);
  }
  return g;
}

const SharedText& comma() {
  static const SharedText kComma = std::make_shared<const std::string>(",");
  return kComma;
}

const SharedText& closing() {
  static const SharedText kClosing = std::make_shared<const std::string>("]}");
  return kClosing;
}

}  // namespace

const ProductLeases* LeaseGroups::Find(std::string_view product) const {
  auto it = byProduct.find(product);
  return it == byProduct.end() ? nullptr : &it->second;
}

base::Result<std::shared_ptr<const LeaseGroups>> SharedReplies::Groups(store::LeaseStore& store) {
  uint64_t known = 0;
  {
    std::lock_guard lock(mu_);
    if (groups_) known = groups_->version;
  }
  // Outside the lock: the store may wait for its lease file.
  auto texts = store.ListTexts(known);
  if (!texts) return base::Fail(texts.error());
  std::lock_guard lock(mu_);
  if (texts->version != 0 && groups_ && groups_->version >= texts->version) return groups_;
  if (texts->unchanged) {
    // The store answers "unchanged" only for a state it was asked about, which is never
    // newer than the kept one; it holds the texts of it no more.
    return base::Fail("lease store reported an unknown state as unchanged");
  }
  auto g = group(*texts);
  if (g->version != 0) groups_ = g;
  return g;
}

SharedText SharedReplies::segmentLocked(const std::string& product, std::string head,
                                        const std::vector<store::LeaseTextPtr>& leases) {
  Segment& s = segments_[product];
  if (s.text && s.head == head && s.leases == leases) return s.text;
  std::size_t size = head.size() + 2;
  for (const auto& l : leases)
    size += l->json.size() + 1;
  std::string text;
  text.reserve(size);
  text += head;
  for (std::size_t i = 0; i < leases.size(); ++i) {
    if (i > 0) text += ',';
    text += leases[i]->json;
  }
  text += "]}";
  s.head = std::move(head);
  s.leases = leases;
  s.text = std::make_shared<const std::string>(std::move(text));
  return s.text;
}

base::Result<std::vector<SharedText>> SharedReplies::StatusBody(
    store::LeaseStore& store, const license::ProductMapPtr& products,
    std::chrono::nanoseconds heartbeatInterval, base::SysNanos now) {
  auto groups = Groups(store);
  if (!groups) return base::Fail(groups.error());
  const LeaseGroups& g = **groups;
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  std::lock_guard lock(mu_);
  // Figures that follow the clock (days until expiry, expired licenses) are taken once a
  // second: a reply kept for the same second, pools and state (or a newer state) serves.
  if (g.version != 0 && !status_.empty() && statusProducts_ == products &&
      statusSecond_ == second && statusInterval_ == heartbeatInterval &&
      statusVersion_ >= g.version) {
    return status_;
  }

  std::vector<SharedText> pieces;
  pieces.reserve(products->size() * 2 + 1);
  {
    std::string prefix;
    base::json::Writer jw(prefix);
    writeStatusHead(jw, heartbeatInterval);
    jw.BeginArray();
    pieces.push_back(std::make_shared<const std::string>(std::move(prefix)));
  }
  static const std::vector<store::LeaseTextPtr> kNone;
  bool first = true;
  for (const auto& [name, pc] : *products) {
    const ProductLeases* leases = g.Find(name);
    ProductStatus ps = buildProductStatus(name, *pc, {}, now);
    if (leases != nullptr) {
      ps.floatingInUse = leases->floating;
      ps.nodeLockedInUse = leases->nodeLocked;
      ps.floatingAvailable = ps.floatingSeats - ps.floatingInUse;
    }
    std::string head;
    base::json::Writer jw(head);
    writeProductStatusHead(jw, ps);
    if (!first) pieces.push_back(comma());
    first = false;
    pieces.push_back(segmentLocked(name, std::move(head), leases ? leases->leases : kNone));
  }
  pieces.push_back(closing());
  // Products gone from the pools drop their kept parts.
  for (auto it = segments_.begin(); it != segments_.end();) {
    it = products->contains(it->first) ? std::next(it) : segments_.erase(it);
  }
  if (g.version != 0 && g.version >= statusVersion_) {
    status_ = pieces;
    statusProducts_ = products;
    statusSecond_ = second;
    statusVersion_ = g.version;
    statusInterval_ = heartbeatInterval;
  }
  return pieces;
}

}  // namespace api
