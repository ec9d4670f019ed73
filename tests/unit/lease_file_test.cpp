// The lease file: its exact layout, loading at start, survival across stores, and
// write failures that never fail a store operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include "store/store.hpp"
#include "unit/store_fixtures.hpp"

using namespace std::chrono_literals;
using storetest::makeLease;
using storetest::readAll;
using storetest::wallTime;
using storetest::writeAll;

namespace {

// Fixture for the lease-file tests: each test gets its own temporary directory, a manual clock and
// a log capture. open() builds a store on a path with a five-minute first argument and the manual
// clock, so every time written to the file follows clock.advance and not real time.
class LeaseFileTest : public ::testing::Test {
 protected:
  std::shared_ptr<store::Store> open(const std::string& path) {
    store::Store::Options opts;
    opts.clock = clock.fn();
    return store::Store::New(5min, path, logs.logger(), opts);
  }
  // Builds a lease with user "u", product "P", type "floating" and one process keyed by pid
  // (default "100"), stamped at the manual clock's current time. Tests vary only the id, the
  // machine and the pid.
  store::Lease lease(std::string id, std::string machine, std::string pid = "100") {
    return makeLease(std::move(id), "u", std::move(machine), "P", "floating", std::move(pid),
                     clock.now());
  }
  // Returns the permission bits of path, masked to 07777. If stat fails, the test is marked
  // failed, and because st is zero-initialised the result is 0.
  unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  storetest::TempDir dir;
  std::string path = dir.file(".leases");
  storetest::ManualClock clock;
  storetest::LogCapture logs;
};

TEST_F(LeaseFileTest, ExactLayoutWithEscapesTimesAndPidOrder) {
  auto s = open(path);
  store::Lease l;
  l.ID = "L1";
  l.User = "a<b>&c\xe2\x80\xa8";
  l.MachineID = "m\xff";
  l.Product = "P";
  l.LeaseType = "floating";
  l.CheckedOutAt = wallTime("2025-06-30T10:00:00Z");
  l.Processes["200"] = {"200", wallTime("2025-06-30T12:00:00.500+02:00")};
  ASSERT_TRUE(s->Checkout(l, 0));
  // The expected text puts pid 1000's heartbeat at 10:00:05.25Z, which implies the manual clock
  // starts at 2025-06-30T10:00:00Z. A heartbeat for an unknown pid adds that process to the lease.
  clock.advance(5250ms);
  ASSERT_TRUE(s->Heartbeat("L1", "1000"));
  store::Lease empty;
  empty.ID = "L2";
  empty.CheckedOutAt = wallTime("2024-01-02T03:04:05.123456789-07:30");
  ASSERT_TRUE(s->Checkout(empty, 0));

  // The expected text has two-space indentation and a fixed member order. Processes are ordered by
  // pid as strings, so "1000" sorts before "200". A lease with unset fields writes empty strings
  // and "processes": {}. The file ends at ']' with no trailing newline.
  EXPECT_EQ(readAll(path), R"([
  {
    "lease_id": "L1",
    "user": "a\u003cb\u003e\u0026c\u2028",
    "machine_id": "m\ufffd",
    "product": "P",
    "lease_type": "floating",
    "checked_out_at": "2025-06-30T10:00:00Z",
    "processes": {
      "1000": {
        "pid": "1000",
        "last_heartbeat": "2025-06-30T10:00:05.25Z"
      },
      "200": {
        "pid": "200",
        "last_heartbeat": "2025-06-30T12:00:00.5+02:00"
      }
    }
  },
  {
    "lease_id": "L2",
    "user": "",
    "machine_id": "",
    "product": "",
    "lease_type": "",
    "checked_out_at": "2024-01-02T03:04:05.123456789-07:30",
    "processes": {}
  }
])");
  // The mode is checked only when storetest::kPermissionBits is set.
  if (storetest::kPermissionBits) {
    EXPECT_EQ(mode(path), 0644u);
  }
  // Writes go to path + ".tmp" and are then renamed onto path, so no temporary file may remain
  // after a successful store. A clean write must also log nothing.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(logs.size(), 0u);

  // Only the changed lease is encoded again; the text must follow every change.
  ASSERT_TRUE(s->ForceRemove("L2"));
  // One more second puts pid 200's new heartbeat at 10:00:06.25Z. That replaces its old +02:00
  // value and shows that the re-encoded lease really changed in the file.
  clock.advance(1s);
  ASSERT_TRUE(s->Heartbeat("L1", "200"));
  auto text = readAll(path);
  EXPECT_NE(text.find(R"("last_heartbeat": "2025-06-30T10:00:06.25Z")"), std::string::npos);
  EXPECT_EQ(text.find("L2"), std::string::npos);
  EXPECT_EQ(text.back(), ']');
}

// 1500 leases, each on its own machine, so every checkout creates a new lease.
TEST_F(LeaseFileTest, ManyLeasesAreAllWrittenAfterEveryKindOfChange) {
  auto s = open(path);
  constexpr int kLeases = 1500;  // the file goes out in several batches of pieces
  for (int i = 0; i < kLeases; ++i) {
    ASSERT_TRUE(s->Checkout(lease("L" + std::to_string(i), "M" + std::to_string(i)), 0));
  }
  ASSERT_TRUE(s->ForceRemove("L0"));     // the last lease moves into its place
  ASSERT_TRUE(s->Heartbeat("L7", "9"));  // only this one is encoded again
  ASSERT_TRUE(s->Remove("L8", "100"));
  // Keying by id collapses duplicates. File and map sizes both equal to 1498 therefore prove that
  // no lease was dropped or written twice.
  auto file = boost::json::parse(readAll(path)).as_array();
  std::map<std::string, boost::json::value> byID;
  for (const auto& v : file)
    byID[storetest::str(v.at("lease_id"))] = v;
  EXPECT_EQ(file.size(), kLeases - 2u);
  EXPECT_EQ(byID.size(), kLeases - 2u);
  EXPECT_FALSE(byID.contains("L0"));
  EXPECT_FALSE(byID.contains("L8"));
  EXPECT_TRUE(byID.at("L7").at("processes").as_object().contains("9"));
  // L1499 is the lease that was moved into L0's slot, so its fields must survive the move.
  EXPECT_EQ(storetest::str(byID.at("L1499").at("machine_id")), "M1499");

  // A new store reads the same leases and writes the same leases back.
  s->Stop();
  // The first store is stopped before the second opens the same file, so every write has finished
  // before the reload.
  auto again = open(path);
  EXPECT_EQ(again->ListAll().size(), kLeases - 2u);
}

// Opening a store on a missing file neither creates the file nor logs. The first checkout creates
// it. Removing the only process of the only lease removes the lease, and the file becomes exactly
// "[]".
TEST_F(LeaseFileTest, CheckinOfTheOnlyProcessLeavesAnEmptyArray) {
  auto s = open(path);
  EXPECT_FALSE(std::filesystem::exists(path));  // no file, no record
  EXPECT_EQ(logs.size(), 0u);
  ASSERT_TRUE(s->Checkout(lease("L1", "M"), 0));
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_TRUE(s->Remove("L1", "100"));
  EXPECT_EQ(readAll(path), "[]");
}

// With the second Checkout argument set to 1, the second machine is refused. The marker overwrites
// the file, so it survives only if the refused checkout, the unknown heartbeat and a force-remove
// that matches no machine all skip the write. Removing by machine "M" matches L1 and rewrites the
// file.
TEST_F(LeaseFileTest, NothingIsWrittenWhenNothingChanged) {
  auto s = open(path);
  ASSERT_TRUE(s->Checkout(lease("L1", "M"), 1));
  writeAll(path, "marker");
  EXPECT_FALSE(s->Checkout(lease("L2", "M2"), 1));  // refused
  EXPECT_FALSE(s->Heartbeat("nope", "1"));
  EXPECT_EQ(s->ForceRemoveByMachine("", "nobody"), 0);
  EXPECT_EQ(readAll(path), "marker");
  EXPECT_EQ(s->ForceRemoveByMachine("", "M"), 1);
  EXPECT_EQ(readAll(path), "[]");
}

// L2 on machine M joins L1, so only L1 and L3 are stored, and the reload logs a count of 2.
TEST_F(LeaseFileTest, LeasesSurviveANewStoreOnTheSameFile) {
  {
    auto s = open(path);
    ASSERT_TRUE(s->Checkout(lease("L1", "M"), 0));
    ASSERT_TRUE(s->Checkout(lease("L2", "M", "200"), 0));  // joins L1
    ASSERT_TRUE(s->Checkout(lease("L3", "N", "300"), 0));
    clock.advance(1500ms);
    ASSERT_TRUE(s->Heartbeat("L3", "300"));
    s->Stop();
  }
  auto before = readAll(path);
  auto s = open(path);
  auto loaded = logs.withMsg("loaded persisted leases");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].at("level"), "INFO");
  EXPECT_EQ(loaded[0].at("count"), 2);

  auto all = s->ListAll();
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "L1");
  EXPECT_EQ(all[0].Processes.size(), 2u);
  // The reloaded heartbeat equals the clock's wall time 1.5 s after start. Times read from the
  // file carry no monotonic part.
  EXPECT_EQ(all[1].Processes.at("300").LastHeartbeat, clock.now());
  EXPECT_FALSE(all[1].Processes.at("300").LastHeartbeat.mono);  // wall time only

  // The loaded leases keep working: the existing-lease path and the seat count see them.
  auto joined = s->Checkout(lease("L9", "N", "301"), 2);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->lease.ID, "L3");
  EXPECT_FALSE(s->Checkout(lease("L10", "Z"), 2));
  ASSERT_TRUE(s->Remove("L3", "301"));
  EXPECT_EQ(readAll(path), before);  // same leases, same text
}

TEST_F(LeaseFileTest, LoadingFilesOfEveryShape) {
  // A complete, valid lease element reused to build the cases below.
  const std::string good =
      R"({"lease_id":"A","user":"u","machine_id":"m","product":"P","lease_type":"floating",)"
      R"("checked_out_at":"2025-06-30T10:00:00Z","processes":{"1":{"pid":"1",)"
      R"("last_heartbeat":"2025-06-30T10:00:00+02:00"}}})";
  // parseError selects an ERROR record and an untouched file. Otherwise count is the number logged
  // with "loaded persisted leases", and ids are the sorted ids that should be loaded.
  struct Case {
    std::string name, text;
    bool parseError;
    int count;  // logged count when loaded
    std::vector<std::string> ids;
  };
  // The cases show these rules. A single bad element discards the whole file (ids empty). "null"
  // loads as an empty store. A null element is skipped but still counted, so the count is 2 with
  // only A loaded. Processes that are null or missing give a lease with no processes.
  const Case cases[] = {
      {"empty array", "[]", false, 0, {}},
      {"null", "null", false, 0, {}},
      {"not json", "this is not json", true, 0, {}},
      {"truncated", "[" + good, true, 0, {}},
      {"object instead of array", good, true, 0, {}},
      {"one lease", "[" + good + "]", false, 1, {"A"}},
      {"null element skipped", "[null, " + good + "]", false, 2, {"A"}},
      {"wrong type in second element", "[" + good + R"(, {"lease_id":"B","user":5}])", true, 0, {}},
      {"time not rfc 3339",
       "[" + good + R"(, {"lease_id":"B","checked_out_at":"yesterday"}])",
       true,
       0,
       {}},
      {"heartbeat not rfc 3339",
       R"([{"lease_id":"B","processes":{"1":{"pid":"1","last_heartbeat":"2025-06-30"}}}])",
       true,
       0,
       {}},
      {"processes of wrong type", R"([{"lease_id":"B","processes":[]}])", true, 0, {}},
      {"unknown members ignored, missing processes",
       R"([{"lease_id":"B","extra":{"x":[1,2]},"processes":null}, {"lease_id":"C"}])",
       false,
       2,
       {"B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storetest::TempDir d;
    storetest::LogCapture caseLogs;
    writeAll(d.file(".leases"), c.text);
    // Each case uses its own directory and log capture with the default clock, so exactly one log
    // record is expected from the load.
    auto s = store::Store::New(5min, d.file(".leases"), caseLogs.logger());
    std::vector<std::string> ids;
    for (const auto& l : s->ListAll())
      ids.push_back(l.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
    auto recs = caseLogs.records();
    ASSERT_EQ(recs.size(), 1u);
    if (c.parseError) {
      EXPECT_EQ(recs[0].at("level"), "ERROR");
      EXPECT_EQ(recs[0].at("msg"), "failed to parse persistence file");
      EXPECT_EQ(storetest::LogCapture::attrKeys(recs[0]), std::vector<std::string>{"error"});
      EXPECT_EQ(readAll(d.file(".leases")), c.text);  // untouched until the next change
    } else {
      EXPECT_EQ(recs[0].at("msg"), "loaded persisted leases");
      EXPECT_EQ(recs[0].at("count"), c.count);
    }
    s->Stop();
  }
}

// Both elements share id "A". The logged count is 2, but the later element replaces the earlier
// one. Its "custom" type is kept, and a process key that differs from its pid is left as written.
// Because the lease type is not "floating", it is not counted as a floating seat.
TEST_F(LeaseFileTest, DuplicateIdsAndHandEditedLeases) {
  writeAll(path, R"([
    {"lease_id":"A","user":"first","machine_id":"m","product":"P","lease_type":"floating"},
    {"lease_id":"A","user":"second","machine_id":"m","product":"P","lease_type":"custom",
     "processes":{"k":{"pid":"other","last_heartbeat":"2025-06-30T10:00:00Z"}}}
  ])");
  auto s = open(path);
  EXPECT_EQ(logs.withMsg("loaded persisted leases").at(0).at("count"), 2);
  auto all = s->ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].User, "second");
  EXPECT_EQ(all[0].LeaseType, "custom");  // kept as it stands
  EXPECT_EQ(all[0].Processes.at("k").PID, "other");
  EXPECT_EQ(s->CountFloatingByProduct("P"), 0);
}

// The store starts empty on "{{{". The first change writes a fresh array that holds only the new
// lease.
TEST_F(LeaseFileTest, CorruptFileIsReplacedByTheFirstChange) {
  writeAll(path, "{{{");
  auto s = open(path);
  EXPECT_TRUE(s->ListAll().empty());
  ASSERT_TRUE(s->Checkout(lease("NEW", "M"), 0));
  auto v = boost::json::parse(readAll(path));
  ASSERT_EQ(v.as_array().size(), 1u);
  EXPECT_EQ(v.as_array()[0].at("lease_id"), "NEW");
}

TEST_F(LeaseFileTest, UnreadableFileLeavesTheStoreEmpty) {
  // A directory at path makes the read fail. The error text differs by platform: Windows fails at
  // open, others at read.
  std::filesystem::create_directory(path);  // a directory cannot be read as a file
  auto s = open(path);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("msg"), "failed to read persistence file");
  EXPECT_EQ(recs[0].at("level"), "ERROR");
#ifdef _WIN32
  // Windows refuses to open a directory as a file at all.
  EXPECT_EQ(storetest::str(recs[0].at("error")),
            "open " + path + ": " + storetest::dirInTheWayText());
#else
  EXPECT_EQ(storetest::str(recs[0].at("error")), "read " + path + ": is a directory");
#endif
  EXPECT_TRUE(s->ListAll().empty());
}

// The parent directories are created on the first write with mode 0755. After they are deleted,
// the next change creates them again.
TEST_F(LeaseFileTest, MissingDirectoryIsCreatedAgain) {
  std::string nested = dir.file("a/b/.leases");
  auto s = open(nested);
  ASSERT_TRUE(s->Checkout(lease("L1", "M"), 0));
  if (storetest::kPermissionBits) {
    EXPECT_EQ(mode(dir.file("a")), 0755u);
    EXPECT_EQ(mode(dir.file("a/b")), 0755u);
  }
  std::filesystem::remove_all(dir.file("a"));
  ASSERT_TRUE(s->Heartbeat("L1", "100"));
  EXPECT_NE(readAll(nested).find("\"L1\""), std::string::npos);
}

TEST_F(LeaseFileTest, WriteFailuresAreLoggedAndNeverFailTheOperation) {
  // setup plants an obstacle in a fresh directory and returns the lease path. msg is the expected
  // log message, and error builds the expected error text from that path.
  struct Case {
    std::string name;
    std::function<std::string(const storetest::TempDir&)> setup;  // returns the lease path
    std::string msg;
    std::function<std::string(const std::string&)> error;
  };
  const Case cases[] = {
      {"directory cannot be created",
       [](const storetest::TempDir& d) {
         // A regular file stands where the directory "file" should be, so creating "file/sub"
         // fails.
         writeAll(d.file("file"), "x");
         return d.file("file/sub/.leases");
       },
       "failed to create persistence directory",
       [](const std::string& p) {
         // The file standing where a directory should be is named.
         return "mkdir " + p.substr(0, p.size() - std::string("/sub/.leases").size()) +
                ": not a directory";
       }},
      {"temporary file cannot be written",
       [](const storetest::TempDir& d) {
         // A directory at ".leases.tmp" makes opening the temporary file fail.
         std::filesystem::create_directory(d.file(".leases.tmp"));
         return d.file(".leases");
       },
       "failed to write persistence file",
       [](const std::string& p) { return "open " + p + ".tmp: " + storetest::dirInTheWayText(); }},
      {"rename fails",
       [](const storetest::TempDir& d) {
         // A non-empty directory at ".leases" makes renaming the temporary file onto it fail.
         std::filesystem::create_directories(d.file(".leases/x"));
         return d.file(".leases");
       },
       "failed to rename persistence file",
       [](const std::string& p) {
         return "rename " + p + ".tmp " + p + ": " + storetest::dirInTheWayText();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storetest::TempDir d;
    storetest::LogCapture caseLogs;
    std::string p = c.setup(d);
    auto s = store::Store::New(5min, p, caseLogs.logger());
    // The checkout still succeeds and the lease is held in memory. Only the persistence step
    // fails, leaving one ERROR record whose only attribute is "error".
    auto got = s->Checkout(lease("L1", "M"), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(s->ListAll().size(), 1u);
    auto recs = caseLogs.withMsg(c.msg);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].at("level"), "ERROR");
    EXPECT_EQ(storetest::LogCapture::attrKeys(recs[0]), std::vector<std::string>{"error"});
    EXPECT_EQ(storetest::str(recs[0].at("error")), c.error(p));
    // Every later change tries again.
    ASSERT_TRUE(s->Heartbeat("L1", "100"));
    EXPECT_EQ(caseLogs.withMsg(c.msg).size(), 2u);
    s->Stop();
  }
}

TEST_F(LeaseFileTest, FailedWriteLeavesTheOldFileComplete) {
  auto s = open(path);
  ASSERT_TRUE(s->Checkout(lease("L1", "M"), 0));
  auto before = readAll(path);
  // A directory at the temporary path makes this write fail before the rename, so path keeps L1's
  // text unchanged.
  std::filesystem::create_directory(path + ".tmp");
  ASSERT_TRUE(s->Checkout(lease("L2", "N"), 0));
  EXPECT_EQ(readAll(path), before);
  std::filesystem::remove(path + ".tmp");
  ASSERT_TRUE(s->Heartbeat("L1", "100"));  // the next write carries both
  EXPECT_EQ(boost::json::parse(readAll(path)).as_array().size(), 2u);
}

}  // namespace
