// Lease store operations: the one-lease-per-product-and-machine rule, the floating seat
// limit, heartbeats, checkins and force-release.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/json.hpp"
#include "store/store.hpp"
#include "unit/store_fixtures.hpp"

using namespace std::chrono_literals;
using storetest::makeLease;

namespace {

// Each test gets a fresh store and a manual clock. Time moves only when a test calls advance, so
// heartbeat times can be compared for equality.
class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<store::Store> newStore() {
    store::Store::Options opts;
    // fn captures a copy of the clock that shares its state, so advancing the fixture's clock also
    // moves the time the store reads.
    opts.clock = clock.fn();
    // 5min is the age after which a silent process is reaped. In the ListTexts test a process last
    // heard 6 minutes ago goes, and one heard 2 minutes ago stays.
    return store::Store::New(5min, "", logs.logger(), opts);
  }
  store::Lease lease(std::string id, std::string machine, std::string product,
                     std::string type = "floating", std::string pid = "100",
                     std::string user = "u1") {
    return makeLease(std::move(id), std::move(user), std::move(machine), std::move(product),
                     std::move(type), std::move(pid), clock.now());
  }
  storetest::ManualClock clock;
  storetest::LogCapture logs;
};

// Besides listing the process keys, checks that each key equals the PID stored in its entry. The
// order is the container's iteration order, and the expected lists below are ascending.
std::vector<std::string> pids(const store::Lease& l) {
  std::vector<std::string> out;
  for (const auto& [k, p] : l.Processes) {
    EXPECT_EQ(k, p.PID);
    out.push_back(k);
  }
  return out;
}

TEST_F(StoreTest, SecondUserOnSameMachineJoinsTheFirstLease) {
  auto s = newStore();
  auto first = s->Checkout(lease("L1", "M", "P", "floating", "100", "u1"), 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Existing);
  EXPECT_EQ(first->lease.ID, "L1");

  clock.advance(10s);
  // Same machine and product, so the request's ID and user are dropped. PID 200 joins L1 with its
  // heartbeat set to the current time, and L1 keeps its owner u1.
  auto second = s->Checkout(lease("L2", "M", "P", "floating", "200", "u2"), 0);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Existing);
  EXPECT_EQ(second->lease.ID, "L1");
  EXPECT_EQ(second->lease.User, "u1");
  EXPECT_EQ(pids(second->lease), (std::vector<std::string>{"100", "200"}));
  EXPECT_EQ(second->lease.Processes.at("200").LastHeartbeat, clock.now());
  EXPECT_EQ(s->ListAll().size(), 1u);  // the ID L2 was never stored
}

TEST_F(StoreTest, SamePidCheckingOutTwiceRefreshesItsHeartbeat) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P"), 0));
  clock.advance(42s);
  // PID 100 already holds L1, so no second entry is made; only its heartbeat moves forward by the
  // 42s.
  auto again = s->Checkout(lease("L2", "M", "P"), 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Existing);
  ASSERT_EQ(again->lease.Processes.size(), 1u);
  EXPECT_EQ(again->lease.Processes.at("100").LastHeartbeat, clock.now());
}

TEST_F(StoreTest, FloatingLimitCountsLeasesOfTheProductAndTypeOnly) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("A1", "A", "P"), 2));
  ASSERT_TRUE(s->Checkout(lease("B1", "B", "P", "floating", "7"), 2));
  // A second process on A does not take a seat.
  ASSERT_TRUE(s->Checkout(lease("A2", "A", "P", "floating", "8"), 2));
  // Node-locked leases of P and floating leases of Q are not counted.
  ASSERT_TRUE(s->Checkout(lease("N1", "N", "P", "node_locked"), 0));
  ASSERT_TRUE(s->Checkout(lease("Q1", "C", "Q"), 2));
  // After these requests P has two seats taken, A1 and B1. A2 joined A1, N1 is node_locked and Q1
  // counts for Q.
  EXPECT_EQ(s->CountFloatingByProduct("P"), 2);
  EXPECT_EQ(s->CountFloatingByProduct("Q"), 1);
  EXPECT_EQ(s->CountFloatingByProduct("p"), 0);  // exact match

  // With P at its limit of 2, a new machine is refused with ErrNoFloatingSeats and nothing is
  // stored: the store still holds A1, B1, N1 and Q1.
  auto refused = s->Checkout(lease("C1", "C", "P"), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no floating seats available");
  EXPECT_TRUE(Is(refused.error(), store::ErrNoFloatingSeats));
  EXPECT_EQ(s->ListAll().size(), 4u);

  // A machine that already holds a lease gets it back although every seat is taken.
  auto back = s->Checkout(lease("A3", "A", "P", "floating", "9"), 2);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Existing);
  EXPECT_EQ(back->lease.ID, "A1");

  // No limit (0 or below) and a lease type other than exactly "floating" are never refused.
  EXPECT_TRUE(s->Checkout(lease("C2", "C", "P"), 0));
  EXPECT_TRUE(s->Checkout(lease("D1", "D", "P"), -1));
  EXPECT_TRUE(s->Checkout(lease("E1", "E", "P", "node_locked"), 1));
  EXPECT_TRUE(s->Checkout(lease("F1", "F", "P", "Floating"), 1));
  // The 4 is A1, B1, C2 and D1. E1 and F1 are not counted, F1 because of its letter case.
  EXPECT_EQ(s->CountFloatingByProduct("P"), 4);
}

TEST_F(StoreTest, ExistingLeaseTypeWinsOverTheRequestedOne) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P", "floating"), 1));
  // The request asks for node_locked with no limit, but joining returns the stored lease with its
  // type unchanged.
  auto again = s->Checkout(lease("L2", "M", "P", "node_locked", "200"), 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Existing);
  EXPECT_EQ(again->lease.LeaseType, "floating");
}

TEST_F(StoreTest, HeartbeatAddsOrRefreshesAProcess) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P"), 0));
  clock.advance(30s);
  // An unknown PID on a known lease is added rather than refused; PID 100 keeps its heartbeat from
  // 30s earlier.
  ASSERT_TRUE(s->Heartbeat("L1", "555"));
  auto all = s->ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(pids(all[0]), (std::vector<std::string>{"100", "555"}));
  EXPECT_EQ(all[0].Processes.at("555").LastHeartbeat, clock.now());
  EXPECT_NE(all[0].Processes.at("100").LastHeartbeat, clock.now());

  auto missing = s->Heartbeat("nope", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lease nope not found");
  EXPECT_TRUE(Is(missing.error(), store::ErrLeaseNotFound));
}

TEST_F(StoreTest, RemoveDeletesTheLeaseWithItsLastProcess) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L2", "M", "P", "floating", "200"), 0));

  // Remove drops one process. The lease goes only when its process map becomes empty, and after
  // that both Heartbeat and Remove report it not found.
  ASSERT_TRUE(s->Remove("L1", "999"));  // unknown PID: no error, lease stays
  EXPECT_EQ(s->ListAll().size(), 1u);
  ASSERT_TRUE(s->Remove("L1", "100"));
  ASSERT_EQ(s->ListAll().size(), 1u);
  EXPECT_EQ(pids(s->ListAll()[0]), std::vector<std::string>{"200"});
  ASSERT_TRUE(s->Remove("L1", "200"));
  EXPECT_TRUE(s->ListAll().empty());

  auto hb = s->Heartbeat("L1", "200");
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(), "lease L1 not found");
  auto rm = s->Remove("L1", "200");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().text(), "lease L1 not found");
}

TEST_F(StoreTest, ForceRemoveAndForceRemoveByMachine) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L2", "M", "Q"), 0));
  ASSERT_TRUE(s->Checkout(lease("L3", "M2", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L4", "X", "P"), 0));

  auto bad = s->ForceRemove("zzz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "lease zzz not found");
  ASSERT_TRUE(s->ForceRemove("L4"));

  // ForceRemoveByMachine returns how many leases it removed, and an empty product matches every
  // product. Trace: after L4 goes, L1 (M,P), L2 (M,Q) and L3 (M2,P) remain. (Q,M) removes L2. L5
  // (M,R) is then added, and ("",M) removes L1 and L5, leaving L3.
  EXPECT_EQ(s->ForceRemoveByMachine("P", "nobody"), 0);
  EXPECT_EQ(s->ForceRemoveByMachine("Q", "M2"), 0);
  EXPECT_EQ(s->ForceRemoveByMachine("Q", "M"), 1);  // only Q on M
  EXPECT_EQ(s->ListAll().size(), 2u);
  ASSERT_TRUE(s->Checkout(lease("L5", "M", "R"), 0));
  EXPECT_EQ(s->ForceRemoveByMachine("", "M"), 2);  // every product of M
  auto left = s->ListAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "L3");
}

TEST_F(StoreTest, ListsAreIndependentCopies) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L2", "M2", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L3", "M", "Q"), 0));
  EXPECT_TRUE(s->ListByProduct("nothing").empty());
  auto p = s->ListByProduct("P");
  std::vector<std::string> ids;
  for (const auto& l : p)
    ids.push_back(l.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"L1", "L2"}));

  // The snapshot is taken before L3 gains PID 777 and loses PID 100. It still shows only 100, so a
  // list is a copy, not a view of the store.
  auto snapshot = s->ListByProduct("Q");
  ASSERT_TRUE(s->Heartbeat("L3", "777"));
  ASSERT_TRUE(s->Remove("L3", "100"));
  EXPECT_EQ(pids(snapshot[0]), std::vector<std::string>{"100"});
}

// The kept texts of ListTexts: each is the lease's compact JSON, the state number moves
// with every kind of change (a reaped process of a lease that stays included), an
// unchanged store says so, and only changed leases get a new text.
TEST_F(StoreTest, ListTextsFollowEveryChangeAndKeepTheTextsOfUnchangedLeases) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L2", "M2", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L1", "M1", "Q", "node_locked"), 0));
  // known is the version the caller last saw. 0 asks for every text, and the first version is
  // never 0, so 0 never matches.
  auto texts = [&](uint64_t known = 0) { return s->ListTexts(known); };
  auto first = texts();
  ASSERT_EQ(first.leases.size(), 2u);
  EXPECT_NE(first.version, 0u);
  EXPECT_FALSE(first.unchanged);
  const auto all = s->ListAll();  // lease ID order, as the texts
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string want;
    base::json::Writer w(want);
    store::WriteLease(w, all[i]);
    EXPECT_EQ(first.leases[i]->json, want);
    EXPECT_EQ(first.leases[i]->product, all[i].Product);
    EXPECT_EQ(first.leases[i]->leaseType, all[i].LeaseType);
  }

  auto same = texts(first.version);
  EXPECT_TRUE(same.unchanged);
  EXPECT_TRUE(same.leases.empty());
  EXPECT_EQ(same.version, first.version);

  uint64_t last = first.version;
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"heartbeat", [&] { ASSERT_TRUE(s->Heartbeat("L2", "200")); }},
      {"checkin of one process", [&] { ASSERT_TRUE(s->Remove("L2", "200")); }},
      {"checkout", [&] { ASSERT_TRUE(s->Checkout(lease("L3", "M3", "P"), 0)); }},
      {"joining checkout",
       [&] { ASSERT_TRUE(s->Checkout(lease("L9", "M3", "P", "floating", "300"), 0)); }},
      {"force release", [&] { ASSERT_TRUE(s->ForceRemove("L3")); }},
      {"reaped process",
       [&] {
         ASSERT_TRUE(s->Checkout(lease("L4", "M4", "P"), 0));
         // Trace with the 5-minute limit: after 4min and then 2min, L4's PID 100 has been silent 6
         // minutes and goes, while PID 400, heard 2 minutes ago, stays. L1 and L2 have had no
         // heartbeat since the test began.
         clock.advance(4min);
         ASSERT_TRUE(s->Heartbeat("L4", "400"));
         clock.advance(2min);
         s->reap();  // process 100 of L4 goes, L4 stays with 400 (and L1, L2 go)
       }},
  };
  // Each change must raise the version above the last one seen. The clock does not move for the
  // first five changes, so the version is not derived from time.
  for (const auto& [name, change] : changes) {
    change();
    auto now = texts(last);
    EXPECT_FALSE(now.unchanged) << name;
    EXPECT_GT(now.version, last) << name;
    last = now.version;
  }
  auto after = texts();
  ASSERT_EQ(after.leases.size(), 1u);
  EXPECT_NE(after.leases[0]->json.find(R"("400")"), std::string::npos);
  EXPECT_EQ(after.leases[0]->json.find(R"("100")"), std::string::npos);

  // A change to one lease leaves the texts of the others as they were.
  auto s2 = newStore();
  ASSERT_TRUE(s2->Checkout(lease("A", "M1", "P"), 0));
  ASSERT_TRUE(s2->Checkout(lease("B", "M2", "P"), 0));
  auto before = s2->ListTexts(0);
  // Both stores share the fixture's clock. This 1s advance makes B's heartbeat time, and so its
  // JSON, differ from before.
  clock.advance(1s);
  ASSERT_TRUE(s2->Heartbeat("B", "100"));
  auto changed = s2->ListTexts(0);
  // The entries are compared as pointers: A's text is the same object as before, while B's is a
  // new one.
  EXPECT_EQ(changed.leases[0], before.leases[0]);
  EXPECT_NE(changed.leases[1], before.leases[1]);
  EXPECT_NE(changed.leases[1]->json, before.leases[1]->json);
}

// 8 threads each try 20 different machines, 160 requests for 5 seats. Exactly 5 may succeed, so
// the seat count check and the insert act as one step for concurrent callers.
TEST_F(StoreTest, ConcurrentCheckoutsNeverExceedTheSeatLimit) {
  auto s = newStore();
  constexpr int kThreads = 8;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto id = "L" + std::to_string(i) + "-" + std::to_string(j);
        auto machine = "M" + std::to_string(i) + "-" + std::to_string(j);
        if (s->Checkout(lease(id, machine, "P"), 5)) ++granted;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(granted.load(), 5);
  EXPECT_EQ(s->CountFloatingByProduct("P"), 5);
}

// Stop leaves the store usable: checkouts still succeed, and the seat limit of 1 still refuses a
// second machine.
TEST_F(StoreTest, OperationsKeepWorkingAfterStop) {
  auto s = newStore();
  s->Stop();
  ASSERT_TRUE(s->Checkout(lease("L1", "M", "P"), 1));
  EXPECT_FALSE(s->Checkout(lease("L2", "M2", "P"), 1));
  EXPECT_EQ(s->ListAll().size(), 1u);
}

// Watch calls its function once with the leases held at that moment and uses the returned handlers
// for later starts and ends; held is filled before Watch returns.
TEST_F(StoreTest, WatchSeesTheHeldLeasesThenEverySeatChangeAndNothingElse) {
  auto s = newStore();
  ASSERT_TRUE(s->Checkout(lease("L0", "M0", "P"), 0));
  std::vector<std::string> held, seen;
  s->Watch([&](const std::vector<store::Lease>& now) {
    for (const auto& l : now)
      held.push_back(l.ID);
    return store::LeaseWatch{
        [&](const store::Lease& l, const base::Time*) { seen.push_back("start " + l.ID); },
        [&](const store::Lease& l, store::LeaseEnd why, const base::Time*) {
          // Indexed by the integer value of LeaseEnd, so the names must follow the order of its
          // enumerators.
          const char* names[] = {"checkin", "reaped", "released"};
          seen.push_back(std::string(names[static_cast<int>(why)]) + " " + l.ID);
        }};
  });
  EXPECT_EQ(held, (std::vector<std::string>{"L0"}));

  ASSERT_TRUE(s->Checkout(lease("L1", "M1", "P", "floating", "100"), 0));
  // A second process joins L1, a heartbeat, a checkin of one of two processes, a
  // refused checkout and a force-release of an unknown lease: no seat changes.
  ASSERT_TRUE(s->Checkout(lease("L9", "M1", "P", "floating", "200"), 0));
  ASSERT_TRUE(s->Heartbeat("L1", "100"));
  ASSERT_TRUE(s->Remove("L1", "200"));
  // Refused because L0 and L1 already fill the limit of 2 floating seats of P.
  EXPECT_FALSE(s->Checkout(lease("L8", "M8", "P"), 2));
  EXPECT_FALSE(s->ForceRemove("nope"));
  EXPECT_EQ(seen, (std::vector<std::string>{"start L1"}));

  // An end is reported as checkin when the last process leaves, and as released for ForceRemove
  // and ForceRemoveByMachine, with one event per lease.
  ASSERT_TRUE(s->Remove("L1", "100"));
  ASSERT_TRUE(s->ForceRemove("L0"));
  ASSERT_TRUE(s->Checkout(lease("L2", "M2", "P"), 0));
  ASSERT_TRUE(s->Checkout(lease("L3", "M2", "Q"), 0));
  EXPECT_EQ(s->ForceRemoveByMachine("", "M2"), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"start L1", "checkin L1", "released L0", "start L2",
                                            "start L3", "released L2", "released L3"}));
}

}  // namespace
