// The file-system seam: error identities, the fault-injecting file system, and the disk
// faults of the lease file and the PID lock file, run in-process through it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/fault_file_system.hpp"
#include "base/process_id.hpp"
#include "store/lockfile.hpp"
#include "store/process.hpp"
#include "store/store.hpp"
#include "unit/store_fixtures.hpp"
#include "unit/system_words.hpp"

using namespace std::chrono_literals;
using base::FaultFileSystem;
using Op = base::FaultFileSystem::Op;
using storetest::LogCapture;
using storetest::readAll;
using storetest::str;
using storetest::writeAll;

namespace {

using storetest::systemWords;

// Wraps each identity with PlatformError and checks that Is matches it and none of the other six,
// so no two identities overlap. It also checks that the real file system's errors carry the same
// identities.
TEST(FileErrors, SystemErrorsWrapTheirIdentity) {
  struct Case {
    const base::Error* identity;
    std::string text;  // the Linux words
  };
  const Case cases[] = {
      {&base::ErrNotExist, "no such file or directory"},
      {&base::ErrExist, "file exists"},
      {&base::ErrPermission, "permission denied"},
      {&base::ErrNoSpace, "no space left on device"},
      {&base::ErrNotDir, "not a directory"},
#ifndef _WIN32  // Windows has no error code of its own for a directory opened as a file
      {&base::ErrIsDir, "is a directory"},
#endif
      {&base::ErrIO, "input/output error"},
  };
  // Lists ErrIsDir even on Windows, where it has no case, so each wrapped error is still checked
  // against all seven identities.
  const base::Error* all[] = {&base::ErrNotExist, &base::ErrExist,  &base::ErrPermission,
                              &base::ErrNoSpace,  &base::ErrNotDir, &base::ErrIsDir,
                              &base::ErrIO};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error err = base::PlatformError("open", "/x", *c.identity);
    for (const base::Error* other : all)
      EXPECT_EQ(Is(err, *other), other == c.identity);
#ifndef _WIN32
    // The text is the step, the path and the Linux words, joined as "open /x: words". It is
    // checked only off Windows, where the expected words apply.
    EXPECT_EQ(err.text(), "open /x: " + c.text);
#endif
  }
#ifndef _WIN32
  // Read-only file systems and quotas count as refused access and a full disk.
  EXPECT_TRUE(Is(base::ErrnoError("open", "/x", EROFS), base::ErrPermission));
  EXPECT_TRUE(Is(base::ErrnoError("write", "/x", EDQUOT), base::ErrNoSpace));
  // With an empty path the path and its space are dropped, giving "write: ..." rather than "write
  // : ...".
  EXPECT_EQ(base::ErrnoError("write", "", EROFS).text(), "write: read-only file system");
#endif
  // The real file system's errors carry them as well.
  storetest::TempDir dir;
  auto missing = base::FileSystem::Default()->ReadFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), base::ErrNotExist));
  writeAll(dir.file("taken"), "x");
  // An exclusive create of a file that already exists must fail with ErrExist and leave the old
  // content "x" untouched, as the check that follows shows.
  auto taken = base::FileSystem::Default()->NewWritableFile(dir.file("taken"), 0644,
                                                            base::CreateMode::kExclusive);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), base::ErrExist));
  EXPECT_EQ(readAll(dir.file("taken")), "x");
}

TEST(FaultFileSystem, FailsTheNthMatchingStepOnlyAndRecordsEveryStep) {
  storetest::TempDir dir;
  FaultFileSystem fs;
  const std::string a = dir.file("a");
  const std::string b = dir.file("b");
  writeAll(a, "A");
  writeAll(b, "B");
  // The count is kept per path: reads of a do not advance it, so the third read overall is the one
  // that fails.
  fs.FailStep(Op::kRead, base::ErrPermission, b, 2);  // the second read of b
  // An empty path with a count of 0 matches every path and every occurrence, so the fault persists
  // until Heal.
  fs.FailStep(Op::kStat, base::ErrIO, "", 0);         // every stat, until healed

  EXPECT_EQ(*fs.ReadFile(b), "B");
  EXPECT_EQ(*fs.ReadFile(a), "A");  // other paths do not count
  auto failed = fs.ReadFile(b);
  ASSERT_FALSE(failed);
  // A failed read reports the open step, so its text starts with "open" while the recorded step
  // says "read".
  EXPECT_EQ(failed.error().text(), "open " + b + ": " + systemWords(base::ErrPermission));
  EXPECT_TRUE(Is(failed.error(), base::ErrPermission));
  EXPECT_EQ(*fs.ReadFile(b), "B");  // struck once
  for (int i = 0; i < 2; ++i) {
    auto st = fs.Stat(a);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), base::ErrIO));
  }
  fs.Heal();
  EXPECT_TRUE(fs.Stat(a));
  // Failed steps are recorded too, and Heal does not clear the list. That gives four reads and
  // three stats: two failed and one after Heal.
  EXPECT_EQ(fs.Steps(),
            (std::vector<std::string>{"read " + b, "read " + a, "read " + b, "read " + b,
                                      "stat " + a, "stat " + a, "stat " + a}));
}

class LeaseFileFaults : public ::testing::Test {
 public:
  // Each store uses the manual clock and the fault file system, so every file step it takes can be
  // failed and appears in fs.Steps().
  std::shared_ptr<store::Store> open() {
    store::Store::Options opts;
    opts.clock = clock.fn();
    opts.fs = &fs;
    return store::Store::New(5min, path, logs.logger(), opts);
  }
  // Only the id and the machine vary between leases, and every lease is stamped with the manual
  // clock's current time.
  store::Lease lease(std::string id, std::string machine) {
    return storetest::makeLease(std::move(id), "u", std::move(machine), "P", "floating", "100",
                                clock.now());
  }
  // Parses the lease file as a JSON array and sorts the ids, so the comparison does not depend on
  // the order on disk.
  std::vector<std::string> idsOnDisk() {
    std::vector<std::string> ids;
    const boost::json::value doc = boost::json::parse(readAll(path));
    for (const auto& l : doc.as_array())
      ids.emplace_back(l.at("lease_id").as_string());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  FaultFileSystem fs;
  storetest::TempDir dir;
  // Uses dir, which is declared before this member, so it is constructed first.
  std::string path = dir.file(".leases");
  std::string tmp = path + ".tmp";
  storetest::ManualClock clock;
  LogCapture logs;
};

TEST_F(LeaseFileFaults, TemporaryFileIsFlushedRenamedThenTheDirectoryFlushed) {
  auto s = open();
  // Clears the steps so that only those taken by the Checkout are compared, not those taken by
  // open().
  fs.ClearSteps();
  ASSERT_TRUE(s->Checkout(lease("L1", "M"), 0));
  // The lease file is replaced only by renaming a temporary file that is already written, synced
  // and closed. The directory sync comes after the rename so that the rename itself is made
  // durable.
  EXPECT_EQ(fs.Steps(), (std::vector<std::string>{
                            "stat " + dir.path(),
                            "create " + tmp,
                            "write " + tmp,
                            "sync " + tmp,
                            "close " + tmp,
                            "rename " + tmp + " " + path,
                            "syncdir " + dir.path(),
                        }));
  EXPECT_EQ(idsOnDisk(), std::vector<std::string>{"L1"});
}

TEST_F(LeaseFileFaults, DiskFaultsAreLoggedAndNeverLeaveAPartialLeaseFile) {
  struct Case {
    Op op;
    const base::Error* identity;
    std::string msg;
    // A function, because the expected text depends on the fixture's paths.
    std::function<std::string(const LeaseFileFaults&)> error;
    // Only the directory sync comes after the rename, so only that case finds L2 on disk.
    bool replaced;  // whether the lease file holds the change all the same
  };
  const Case cases[] = {
      {Op::kWrite, &base::ErrNoSpace, "failed to write persistence file",
       [](const LeaseFileFaults& t) {
         return "write " + t.tmp + ": " + systemWords(base::ErrNoSpace);
       },
       false},
      {Op::kSync, &base::ErrIO, "failed to write persistence file",
       [](const LeaseFileFaults& t) { return "sync " + t.tmp + ": " + systemWords(base::ErrIO); },
       false},
      {Op::kCreate, &base::ErrPermission, "failed to write persistence file",
       [](const LeaseFileFaults& t) {
         return "open " + t.tmp + ": " + systemWords(base::ErrPermission);
       },
       false},
      {Op::kRename, &base::ErrPermission, "failed to rename persistence file",
       [](const LeaseFileFaults& t) {
         return "rename " + t.tmp + " " + t.path + ": " + systemWords(base::ErrPermission);
       },
       false},
      {Op::kSyncDir, &base::ErrIO, "failed to flush persistence directory",
       [](const LeaseFileFaults& t) {
         // A failed directory sync is reported with the word "sync" and the directory's path.
         return "sync " + t.dir.path() + ": " + systemWords(base::ErrIO);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg + " / " + c.error(*this));
    // Deletes the lease file so each case starts with a store that loads nothing. The log capture
    // is shared, so earlier records are counted before the fault.
    std::filesystem::remove(path);
    auto s = open();
    ASSERT_TRUE(s->Checkout(lease("L1", "M1"), 0));
    // This is the complete file holding only L1, which a failed write must leave as it was.
    const std::string before = readAll(path);
    const size_t recordsBefore = logs.withMsg(c.msg).size();

    fs.FailStep(c.op, *c.identity);
    ASSERT_TRUE(s->Checkout(lease("L2", "M2"), 0));  // the operation never fails
    auto recs = logs.withMsg(c.msg);
    ASSERT_EQ(recs.size(), recordsBefore + 1);
    EXPECT_EQ(recs.back().at("level"), "ERROR");
    // The error is the record's only attribute, beyond the level and message.
    EXPECT_EQ(LogCapture::attrKeys(recs.back()), std::vector<std::string>{"error"});
    EXPECT_EQ(str(recs.back().at("error")), c.error(*this));
    if (c.replaced) {
      EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"L1", "L2"}));
    } else {
      EXPECT_EQ(readAll(path), before);  // the old complete file
    }
    // The lease list in memory holds both leases whether or not the disk write succeeded.
    EXPECT_EQ(s->ListAll().size(), 2u);

    // The next change writes everything held in memory.
    ASSERT_TRUE(s->Heartbeat("L1", "100"));
    EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(logs.withMsg(c.msg).size(), recordsBefore + 1);
    s->Stop();
  }
}

TEST_F(LeaseFileFaults, UnreadableFileAtStartLeavesTheStoreEmptyUntilTheFirstChange) {
  // A valid lease file with lease OLD that the store would load if the read succeeded.
  writeAll(path, R"([{"lease_id":"OLD","processes":{}}])");
  fs.FailStep(Op::kRead, base::ErrPermission, path);
  auto s = open();
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("msg"), "failed to read persistence file");
  EXPECT_EQ(recs[0].at("level"), "ERROR");
  EXPECT_EQ(str(recs[0].at("error")), "open " + path + ": " + systemWords(base::ErrPermission));
  EXPECT_TRUE(s->ListAll().empty());
  ASSERT_TRUE(s->Checkout(lease("NEW", "M"), 0));
  // The first change writes only what is in memory, so OLD is gone from disk.
  EXPECT_EQ(idsOnDisk(), std::vector<std::string>{"NEW"});
}

#ifndef _WIN32
// A symlink at the temporary name, pointing at an existing file or at a path that does not exist,
// must be replaced rather than written through. Afterwards the lease file must be a regular file,
// not the link.
TEST_F(LeaseFileFaults, ALinkAtTheTemporaryNameIsReplacedNeverFollowed) {
  const std::string victim = dir.file("victim");
  const std::string nowhere = dir.file("nowhere");
  for (const std::string& target : {victim, nowhere}) {
    SCOPED_TRACE(target);
    if (target == victim) writeAll(victim, "keep");
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(target, tmp);
    auto s = open();
    // The id takes the last three characters of the target, giving "tim" and "ere", so the two
    // rounds differ.
    ASSERT_TRUE(s->Checkout(lease("L-" + target.substr(target.size() - 3), "M"), 0));
    s->Stop();
    // Checks that no entry at all is left at the temporary name, not even a dangling link.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
  }
  // Writing through the link would have overwritten "keep" or created nowhere.
  EXPECT_EQ(readAll(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  EXPECT_TRUE(logs.withMsg("failed to write persistence file").empty());
}
#endif

class LockfileFaults : public ::testing::Test {
 protected:
  FaultFileSystem fs;
  storetest::TempDir dir;
  std::string path = dir.file(".calvorent-lock");
  LogCapture logs;
};

TEST_F(LockfileFaults, EveryFailedStepGivesItsError) {
  struct Case {
    std::string name;
    std::string content;  // of a lock file present before; empty for none
    Op op;
    int nth;
    std::function<std::string(const std::string&)> error;
    // Whether a lock file is still on disk after the failed acquire.
    bool fileAfter;
  };
  const std::string perm = systemWords(base::ErrPermission);
  const Case cases[] = {
      {"PID cannot be written", "", Op::kWrite, 1,
       [](const std::string& p) {
         return "failed to write PID to lock file: write " + p + ": " +
                systemWords(base::ErrNoSpace);
       },
       false},
      {"file cannot be created", "", Op::kCreate, 1,
       [&](const std::string& p) {
         return "failed to create lock file " + p + ": open " + p + ": " + perm;
       },
       false},
      {"present file cannot be read", "4242", Op::kRead, 1,
       [&](const std::string& p) {
         return "lock file " + p + " exists but could not be read: open " + p + ": " + perm;
       },
       true},
      {"stale file cannot be removed", "0", Op::kRemove, 1,
       [&](const std::string& p) {
         return "failed to remove stale lock file " + p + ": remove " + p + ": " + perm;
       },
       true},
      {"second creation fails", "-5", Op::kCreate, 2,
       [&](const std::string& p) {
         return "failed to create lock file after stale cleanup: open " + p + ": " + perm;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (!c.content.empty()) writeAll(path, c.content);
    // Clears the fault left by the previous case before arming this one.
    fs.Heal();
    // A write fault uses ErrNoSpace and every other step uses ErrPermission. The empty path
    // matches any path.
    fs.FailStep(c.op, c.op == Op::kWrite ? base::ErrNoSpace : base::ErrPermission, "", c.nth);
    auto lock = store::Lockfile::AcquireLock(path, logs.logger(), &fs);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), c.error(path));
    // A failed read or a failed removal leaves the file in place; the other faults leave no file.
    EXPECT_EQ(std::filesystem::exists(path), c.fileAfter);
  }
}

// The lock is acquired with no fault armed, and only the removal at Release fails.
TEST_F(LockfileFaults, FailedRemovalAtReleaseIsLoggedAndTheFileStays) {
  auto lock = store::Lockfile::AcquireLock(path, logs.logger(), &fs);
  ASSERT_TRUE(lock) << lock.error().text();
  fs.FailStep(Op::kRemove, base::ErrPermission);
  lock->Release();
  auto recs = logs.withMsg("failed to remove lock file");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("level"), "ERROR");
  // The record carries the lock file's path and the error, in that order.
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"lock_file", "error"}));
  EXPECT_EQ(str(recs[0].at("error")), "remove " + path + ": " + systemWords(base::ErrPermission));
  EXPECT_EQ(readAll(path), std::to_string(base::CurrentPID()));
  // No "released lock" record is written when the removal fails.
  EXPECT_TRUE(logs.withMsg("released lock").empty());
  lock->Release();  // a lock is released once: the file stays for the next start to judge
  // The second Release neither retries the removal nor logs again, so the file still holds this
  // process's PID.
  EXPECT_EQ(readAll(path), std::to_string(base::CurrentPID()));
  EXPECT_EQ(logs.withMsg("failed to remove lock file").size(), 1u);
}

}  // namespace
