// The reaper: silent processes go after the time-to-live, leases without processes
// go with them, and the lease file is rewritten only when a whole lease went.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/store.hpp"
#include "unit/store_fixtures.hpp"

using namespace std::chrono_literals;
using storetest::LogCapture;
using storetest::makeLease;
using storetest::readAll;
using storetest::str;
using storetest::writeAll;

namespace {

// Each test gets its own temporary directory, a manual clock and captured log records. Expiry
// therefore depends only on `clock.advance`, never on real time.
class ReaperTest : public ::testing::Test {
 protected:
  // The store reads the fixture's manual clock, so `advance` drives expiry. The time-to-live is
  // fixed at 300 s, which all the arithmetic below rests on, for example 2 s + 299 s = 301 s > 300
  // s.
  std::shared_ptr<store::Store> open(const std::string& path,
                                     std::chrono::nanoseconds period = store::kReapPeriod) {
    store::Store::Options opts;
    opts.clock = clock.fn();
    opts.reapPeriod = period;
    return store::Store::New(300s, path, logs.logger(), opts);
  }
  store::Lease lease(std::string id, std::string pid) {
    // Every lease made here belongs to user "alice", is of type "floating" and carries its one
    // process with the clock's current time as its first heartbeat.
    return makeLease(std::move(id), "alice", "M", "P", "floating", std::move(pid), clock.now());
  }

  storetest::TempDir dir;
  std::string path = dir.file(".leases");
  storetest::ManualClock clock;
  LogCapture logs;
};

// The "silent" process checks out at the clock's start. At +2 s a heartbeat for the unknown pid
// "live" adds a second process to the same lease, so reaping "silent" leaves the lease with one
// process.
TEST_F(ReaperTest, OnlyTheSilentProcessGoesAndTheLeaseStays) {
  auto s = open(path);
  ASSERT_TRUE(s->Checkout(lease("L1", "silent"), 0));
  clock.advance(2s);
  ASSERT_TRUE(s->Heartbeat("L1", "live"));
  // The snapshot is taken after the heartbeat, so any change to the file afterwards can only come
  // from `reap`.
  auto fileBefore = readAll(path);
  clock.advance(299s);  // silent: 301 s, live: 299 s

  s->reap();
  auto all = s->ListAll();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].Processes.size(), 1u);
  EXPECT_TRUE(all[0].Processes.contains("live"));
  // `ReapedCount` counts whole leases only; dropping a single process leaves it at zero.
  EXPECT_EQ(s->ReapedCount.load(), 0);
  EXPECT_EQ(readAll(path), fileBefore);  // processes alone do not rewrite the file

  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(str(recs[0].at("level")), "INFO");
  EXPECT_EQ(str(recs[0].at("msg")), "reaping expired process from lease");
  EXPECT_EQ(
      LogCapture::attrKeys(recs[0]),
      (std::vector<std::string>{"lease_id", "pid", "product", "machine_id", "last_heartbeat"}));
  EXPECT_EQ(str(recs[0].at("lease_id")), "L1");
  EXPECT_EQ(str(recs[0].at("pid")), "silent");
  // The logged heartbeat is the checkout time, the clock's start, not the time of the reap.
  EXPECT_EQ(str(recs[0].at("last_heartbeat")), "2025-06-30T10:00:00Z");
}

// Expiry is strict: an age of exactly 300 s is kept, and 1 ns more makes it go.
TEST_F(ReaperTest, ExactlyTheTimeToLiveIsNotYetExpired) {
  // An empty path means no lease file is involved; only the in-memory state is checked.
  auto s = open("");
  ASSERT_TRUE(s->Checkout(lease("L1", "1"), 0));
  clock.advance(300s);
  s->reap();
  EXPECT_EQ(s->ListAll().size(), 1u);
  clock.advance(1ns);
  s->reap();
  EXPECT_TRUE(s->ListAll().empty());
}

// L1's only process is 301 s old at the reap, while L2's process heartbeat at +200 s is only 101 s
// old. So only L1 goes, and its process is logged before the lease itself.
TEST_F(ReaperTest, LeaseWhoseLastProcessGoesSilentIsReapedAndCounted) {
  auto s = open(path);
  ASSERT_TRUE(s->Checkout(lease("L1", "9"), 0));
  ASSERT_TRUE(s->Checkout(makeLease("L2", "bob", "M2", "Q", "node_locked", "10", clock.now()), 0));
  clock.advance(200s);
  ASSERT_TRUE(s->Heartbeat("L2", "10"));
  clock.advance(101s);

  s->reap();
  EXPECT_EQ(s->ReapedCount.load(), 1);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(str(recs[0].at("msg")), "reaping expired process from lease");
  EXPECT_EQ(str(recs[1].at("msg")), "reaping lease (no active processes)");
  EXPECT_EQ(LogCapture::attrKeys(recs[1]),
            (std::vector<std::string>{"lease_id", "user", "machine_id", "product", "lease_type"}));
  EXPECT_EQ(str(recs[1].at("lease_id")), "L1");
  EXPECT_EQ(str(recs[1].at("user")), "alice");
  EXPECT_EQ(str(recs[1].at("lease_type")), "floating");

  // The file is rewritten because a whole lease went, and now holds only L2.
  auto file = boost::json::parse(readAll(path)).as_array();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(str(file[0].at("lease_id")), "L2");

  // The seat is free again.
  EXPECT_TRUE(s->Checkout(lease("L3", "11"), 1));
}

// OLD's heartbeat lies 301 s before the clock's start, so it is expired. FRESH, read with its
// +02:00 offset, lies 60 s before it and stays. EMPTY has no process at all. That makes two reaped
// leases.
TEST_F(ReaperTest, LoadedLeasesAreAgedOnWallTimeAndEmptyOnesGoAtOnce) {
  writeAll(path, R"([
    {"lease_id":"OLD","product":"P","machine_id":"A","lease_type":"floating",
     "processes":{"1":{"pid":"1","last_heartbeat":"2025-06-30T09:54:59Z"}}},
    {"lease_id":"FRESH","product":"P","machine_id":"B","lease_type":"floating",
     "processes":{"2":{"pid":"2","last_heartbeat":"2025-06-30T11:59:00+02:00"}}},
    {"lease_id":"EMPTY","product":"P","machine_id":"C","lease_type":"floating","processes":{}}
  ])");
  auto s = open(path);
  s->reap();  // the clock stands at 10:00:00Z
  auto all = s->ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, "FRESH");
  EXPECT_EQ(s->ReapedCount.load(), 2);
}

// Heartbeats taken by this store carry a monotonic reading, so their age is 1 s here, although the
// wall clock says an hour.
TEST_F(ReaperTest, HeartbeatsOfThisRunAreAgedOnTheMonotonicClock) {
  // The wall clock jumps an hour ahead while the monotonic reading moves a second.
  base::Time start = clock.now();
  // The store has no file path, and its clock reports the start time with the wall part moved an
  // hour ahead and the monotonic part a second ahead.
  auto s =
      store::Store::New(300s, "", logs.logger(), {.reapPeriod = store::kReapPeriod, .clock = [&] {
                                                    base::Time t = start;
                                                    t.wall += 1h;
                                                    *t.mono += 1s;
                                                    return t;
                                                  }});
  ASSERT_TRUE(s->Checkout(lease("L1", "1"), 0));
  s->reap();
  EXPECT_EQ(s->ListAll().size(), 1u);
  // Stops the store's background reaper before the test ends.
  s->Stop();
}

// With a 10 ms period the background reaper must remove the expired lease without any explicit
// `reap` call.
TEST_F(ReaperTest, ReaperRunsOnItsOwnAtThePeriodUntilStopped) {
  auto s = open(path, 10ms);
  ASSERT_TRUE(s->Checkout(lease("L1", "1"), 0));
  clock.advance(301s);
  // The deadline bounds the wait, so a reaper that never runs fails the test instead of hanging
  // it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s->ReapedCount.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s->ReapedCount.load(), 1);
  // The count rises before the pass rewrites the file; any store call waits for the pass.
  EXPECT_TRUE(s->ListAll().empty());
  // The lease file is rewritten as an empty JSON array once its last lease is gone.
  EXPECT_EQ(readAll(path), "[]");
  s->Stop();
}

}  // namespace
