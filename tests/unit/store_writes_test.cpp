// Lease-file writes under concurrent changes: each change is on disk before its
// operation returns, changes that arrive during a write share the next one, and failed
// writes never fail an operation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/fault_file_system.hpp"
#include "store/store.hpp"
#include "unit/store_fixtures.hpp"

using namespace std::chrono_literals;
using storetest::makeLease;
using storetest::readAll;

namespace {

// The PIDs of each lease in the lease file, by lease ID.
std::map<std::string, std::set<std::string>> onDisk(const std::string& path) {
  std::map<std::string, std::set<std::string>> out;
  const boost::json::value doc = boost::json::parse(readAll(path));
  for (const auto& l : doc.as_array()) {
    auto& pids = out[std::string(l.at("lease_id").as_string())];
    for (const auto& p : l.at("processes").as_object())
      pids.emplace(p.key());
  }
  return out;
}

// Waits until `pred` holds, for at most ten seconds.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Counts the temporary-file writes of a fault-injecting file system; once armed, holds
// the next write until released.
class WriteGate {
 public:
  explicit WriteGate(base::FaultFileSystem& fs) {
    fs.SetHook([this](base::FaultFileSystem::Op op, const std::string&) {
      if (op != base::FaultFileSystem::Op::kWrite) return;
      std::unique_lock lock(mu_);
      ++writes_;
      if (armed_) {
        armed_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
      }
    });
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void waitHeld() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return held_; }));
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
  int writes_ = 0;
};

class StoreWritesTest : public ::testing::Test {
 protected:
  std::shared_ptr<store::Store> open() {
    store::Store::Options opts;
    // Every change of a process reads the clock under the store lock, before it waits
    // for its write: the count tells the tests that a change is made and waiting.
    opts.clock = [this] {
      ++clockReads;
      return clock.now();
    };
    opts.fs = &fs;
    return store::Store::New(5min, path, logs.logger(), opts);
  }
  store::Lease lease(std::string id, std::string machine, std::string pid = "100") {
    return makeLease(std::move(id), "u", std::move(machine), "P", "floating", std::move(pid),
                     clock.now());
  }

  base::FaultFileSystem fs;
  WriteGate gate{fs};
  storetest::TempDir dir;
  std::string path = dir.file(".leases");
  storetest::ManualClock clock;
  storetest::LogCapture logs;
  std::atomic<int> clockReads{0};
};

TEST_F(StoreWritesTest, EveryChangeIsOnDiskWhenItsOperationReturns) {
  auto s = open();
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto check = [&](bool ok) {
        if (!ok) ++failures;
      };
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "L" + std::to_string(t) + "-" + std::to_string(r);
        const std::string pid = "p" + std::to_string(r);
        auto got = s->Checkout(lease(id, "M" + std::to_string(t) + "-" + std::to_string(r)), 0);
        check(got && !got->Existing);
        check(onDisk(path).count(id) == 1);
        check(s->Heartbeat(id, pid).has_value());
        check(onDisk(path)[id].count(pid) == 1);
        check(s->Remove(id, "100").has_value());
        check(onDisk(path)[id] == std::set<std::string>{pid});
        if (r % 2 == 0) {
          check(s->ForceRemove(id).has_value());
        } else {
          check(s->Remove(id, pid).has_value());
        }
        check(onDisk(path).count(id) == 0);
      }
      // One lease per thread stays, for the final comparison.
      const std::string id = "K" + std::to_string(t);
      check(s->Checkout(lease(id, "K" + std::to_string(t)), 0).has_value());
      check(onDisk(path).count(id) == 1);
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  auto disk = onDisk(path);
  EXPECT_EQ(disk.size(), static_cast<size_t>(kThreads));
  for (const auto& l : s->ListAll())
    EXPECT_EQ(disk[l.ID], std::set<std::string>{"100"}) << l.ID;
  EXPECT_TRUE(logs.withMsg("failed to write persistence file").empty());
}

TEST_F(StoreWritesTest, ChangesMadeDuringAWriteWaitForAndShareTheNextOne) {
  auto s = open();
  constexpr int kOthers = 5;
  for (int i = 0; i <= kOthers; ++i)
    ASSERT_TRUE(s->Checkout(lease("L" + std::to_string(i), "M" + std::to_string(i)), 0));
  const int before = gate.writes();
  const int reads = clockReads.load();

  gate.arm();
  std::atomic<int> returned{0};
  std::thread first([&] {
    EXPECT_TRUE(s->Heartbeat("L0", "first"));
    ++returned;
  });
  gate.waitHeld();
  std::vector<std::thread> others;
  for (int i = 1; i <= kOthers; ++i) {
    others.emplace_back([&, i] {
      EXPECT_TRUE(s->Heartbeat("L" + std::to_string(i), "other"));
      ++returned;
    });
  }
  // All changes are made in memory while the first write is held...
  ASSERT_TRUE(eventually([&] { return clockReads.load() == reads + 1 + kOthers; }));
  // ...and none of them has answered: the lease file does not hold them yet.
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(onDisk(path)["L0"].count("first"), 0u);

  gate.release();
  first.join();
  for (auto& t : others)
    t.join();
  // The held write and one more that carried all five changes.
  EXPECT_EQ(gate.writes() - before, 2);
  auto disk = onDisk(path);
  EXPECT_EQ(disk["L0"], (std::set<std::string>{"100", "first"}));
  for (int i = 1; i <= kOthers; ++i)
    EXPECT_EQ(disk["L" + std::to_string(i)], (std::set<std::string>{"100", "other"}));
}

TEST_F(StoreWritesTest, FailedWritesAreLoggedOncePerWriteAndEveryOperationSucceeds) {
#ifdef _WIN32
  const std::string failure = "write " + path + ".tmp: " + base::WinErrorText(112);
#else
  const std::string failure = "write " + path + ".tmp: no space left on device";
#endif
  fs.FailStep(base::FaultFileSystem::Op::kWrite, base::ErrNoSpace, "", 0);
  auto s = open();
  constexpr int kLeases = 5;
  for (int i = 0; i < kLeases; ++i)
    ASSERT_TRUE(s->Checkout(lease("L" + std::to_string(i), "M" + std::to_string(i)), 0));
  EXPECT_EQ(logs.withMsg("failed to write persistence file").size(), size_t{kLeases});
  const int reads = clockReads.load();

  gate.arm();
  std::thread first([&] { EXPECT_TRUE(s->Heartbeat("L0", "first")); });
  gate.waitHeld();
  std::vector<std::thread> others;
  for (int i = 1; i < kLeases; ++i)
    others.emplace_back([&, i] { EXPECT_TRUE(s->Heartbeat("L" + std::to_string(i), "other")); });
  ASSERT_TRUE(eventually([&] { return clockReads.load() == reads + kLeases; }));
  gate.release();
  first.join();
  for (auto& t : others)
    t.join();

  // Two writes, two records; every operation succeeded and memory holds every change.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto recs = logs.withMsg("failed to write persistence file");
  ASSERT_EQ(recs.size(), size_t{kLeases + 2});
  for (const auto& r : recs) {
    EXPECT_EQ(r.at("level"), "ERROR");
    EXPECT_EQ(storetest::str(r.at("error")), failure);
  }
  auto all = s->ListAll();
  ASSERT_EQ(all.size(), size_t{kLeases});
  for (const auto& l : all)
    EXPECT_EQ(l.Processes.size(), 2u) << l.ID;
}

TEST_F(StoreWritesTest, ReaperAndReadersWaitForTheWriteOfWhatTheySaw) {
  auto s = open();
  ASSERT_TRUE(s->Checkout(lease("L1", "M1"), 0));
  ASSERT_TRUE(s->Checkout(lease("L2", "M2"), 0));
  clock.advance(6min);
  ASSERT_TRUE(s->Checkout(lease("L3", "M3"), 0));

  gate.arm();
  std::atomic<bool> reaped{false};
  std::thread reaper([&] {
    s->reap();
    reaped = true;
  });
  gate.waitHeld();
  // The pass has removed both silent leases and waits on its write.
  ASSERT_TRUE(
      eventually([&] { return logs.withMsg("reaping lease (no active processes)").size() == 2; }));
  EXPECT_FALSE(reaped.load());
  EXPECT_EQ(onDisk(path).size(), 3u);

  // Readers that come during the write answer only once the file holds what they read.
  std::atomic<int> started{0};
  std::vector<store::Lease> listed;
  std::size_t counted = 0;
  std::map<std::string, std::set<std::string>> diskAtAnswer, diskAtCount;
  std::thread reader([&] {
    ++started;
    listed = s->ListAll();
    diskAtAnswer = onDisk(path);
  });
  std::thread counter([&] {
    ++started;
    counted = s->Count();
    diskAtCount = onDisk(path);
  });
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  gate.release();
  reaper.join();
  reader.join();
  counter.join();
  EXPECT_EQ(s->ReapedCount.load(), 2);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, "L3");
  EXPECT_EQ(diskAtAnswer.size(), 1u);
  EXPECT_EQ(diskAtAnswer.count("L3"), 1u);
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(diskAtCount.size(), 1u);

  EXPECT_EQ(s->ForceRemoveByMachine("", "M3"), 1);
  EXPECT_TRUE(onDisk(path).empty());
}

TEST_F(StoreWritesTest, ListsOfEveryLeaseAnswerAtOnceFromTheLastAnsweredWrite) {
  auto s = open();
  ASSERT_TRUE(s->Checkout(lease("A", "MA"), 0));
  // The first list waits for the file as any read does; writes from now on keep the texts
  // of the state they carry.
  const store::LeaseTexts first = s->ListTexts(0);
  ASSERT_EQ(first.leases.size(), 1u);
  ASSERT_TRUE(s->Checkout(lease("B", "MB"), 0));

  gate.arm();
  std::atomic<bool> returned{false};
  std::thread heartbeat([&] {
    EXPECT_TRUE(s->Heartbeat("A", "x"));
    returned = true;
  });
  gate.waitHeld();
  // A list made while the heartbeat's write is held answers without waiting for it: it
  // holds B, whose checkout was acknowledged, and not the heartbeat, which the file may
  // still lack.
  store::LeaseTexts during, again;
  std::atomic<bool> listed{false};
  std::thread reader([&] {
    during = s->ListTexts(first.version);
    again = s->ListTexts(during.version);
    listed = true;
  });
  EXPECT_TRUE(eventually([&] { return listed.load(); }));
  EXPECT_FALSE(returned.load());
  gate.release();
  heartbeat.join();
  reader.join();
  ASSERT_FALSE(during.unchanged);
  ASSERT_EQ(during.leases.size(), 2u);
  EXPECT_EQ(during.leases[0]->lease.ID, "A");
  EXPECT_EQ(during.leases[0]->json.find("\"x\""), std::string::npos);
  EXPECT_EQ(during.leases[1]->lease.ID, "B");
  EXPECT_GT(during.version, first.version);
  EXPECT_TRUE(again.unchanged);
  EXPECT_EQ(again.version, during.version);

  // Once the heartbeat is acknowledged, every list holds it.
  const store::LeaseTexts after = s->ListTexts(during.version);
  ASSERT_FALSE(after.unchanged);
  ASSERT_EQ(after.leases.size(), 2u);
  EXPECT_NE(after.leases[0]->json.find("\"x\""), std::string::npos);
  EXPECT_GT(after.version, during.version);
}

// Descriptors of this process open on a lease file that a later write replaced.
int replacedFilesHeld(const std::string& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == path + " (deleted)") ++n;
  }
  return n;
}

TEST_F(StoreWritesTest, ReplacedFilesAreFreedOnceNoChangeWaitsAndAtMostFourAreKept) {
#ifdef _WIN32
  GTEST_SKIP() << "the system frees a replaced file with its name";
#else
  auto s = open();
  ASSERT_TRUE(s->Checkout(lease("L1", "M1"), 0));
  ASSERT_TRUE(s->Heartbeat("L1", "100"));
  // Nothing waits after a write: the file it replaced is freed at once.
  ASSERT_TRUE(eventually([&] { return replacedFilesHeld(path) == 0; }));

  // Writes that follow each other because a change waits at the end of each: the files
  // they replace are kept, up to four.
  std::vector<std::thread> waiting;
  gate.arm();
  waiting.emplace_back([&] { EXPECT_TRUE(s->Heartbeat("L1", "p0")); });
  gate.waitHeld();
  for (int k = 1; k <= 7; ++k) {
    EXPECT_EQ(replacedFilesHeld(path), std::min(k - 1, 4)) << "write " << k;
    const int reads = clockReads.load();
    waiting.emplace_back([&, k] { EXPECT_TRUE(s->Heartbeat("L1", "p" + std::to_string(k))); });
    ASSERT_TRUE(eventually([&] { return clockReads.load() == reads + 1; }));
    gate.arm();
    gate.release();
    gate.waitHeld();
  }
  EXPECT_EQ(replacedFilesHeld(path), 4);
  gate.release();
  for (auto& t : waiting)
    t.join();
  ASSERT_TRUE(eventually([&] { return replacedFilesHeld(path) == 0; }));
  EXPECT_EQ(onDisk(path)["L1"].size(), 9u);  // 100 and p0 to p7
#endif
}

}  // namespace
