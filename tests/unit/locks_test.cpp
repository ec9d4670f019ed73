// The PID lock file and the machine-wide system lock.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process_id.hpp"
#include "store/lockfile.hpp"
#include "store/process.hpp"
#include "store/system_lock.hpp"
#include "unit/store_fixtures.hpp"

using storetest::LogCapture;
using storetest::readAll;
using storetest::str;
using storetest::writeAll;

namespace {

// The PID of a process that has ended and been waited for.
pid_t deadPID() {
  // The child exits at once and is reaped, so its PID names no live process unless the system
  // reuses it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Our PID as decimal text, the form written into a lock file.
std::string me() {
  return std::to_string(::getpid());
}

// Each test gets a fresh temporary directory with the lock path inside it, and a log capture for
// the records the lock writes.
class LockfileTest : public ::testing::Test {
 protected:
  storetest::TempDir dir;
  std::string path = dir.file(".calvorent-lock");
  LogCapture logs;
};

// Missing parent directories are created, and the file holds only the decimal PID, with mode 0644.
TEST_F(LockfileTest, FreshLockHoldsOurPidWithoutLineEnd) {
  std::string nested = dir.file("sub/dir/.calvorent-lock");
  auto lock = store::Lockfile::AcquireLock(nested, logs.logger());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(readAll(nested), me());
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(str(recs[0].at("msg")), "acquired lock");
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"lock_file", "pid"}));
  EXPECT_EQ(str(recs[0].at("lock_file")), nested);
  EXPECT_EQ(recs[0].at("pid").as_int64(), ::getpid());

  // Taking it again in the same process finds our own live PID.
  auto again = store::Lockfile::AcquireLock(nested, logs.logger());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "lock file " + nested + " is held by running process " + me());

  // Release deletes the file because it still holds our PID, and logs the release.
  lock->Release();
  EXPECT_FALSE(std::filesystem::exists(nested));
  EXPECT_EQ(str(logs.records().back().at("msg")), "released lock");
  lock->Release();  // second release: no file, nothing logged
  EXPECT_EQ(logs.size(), 2u);
}

// readPID trims surrounding whitespace, including tab and CR LF, and accepts an explicit sign. A
// missing file reports the open error.
TEST_F(LockfileTest, ReadPidAcceptsSpaceAndSign) {
  struct Case {
    std::string content;
    long long want;
  };
  for (const Case& c : {Case{" 4242\n", 4242}, Case{"\t+17\r\n", 17}, Case{"-3", -3}}) {
    writeAll(path, c.content);
    auto got = store::readPID(path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(store::readPID(dir.file("missing")).error().text(),
            "open " + dir.file("missing") + ": no such file or directory");
}

TEST_F(LockfileTest, StaleLockFilesAreTakenOver) {
  // A dead PID, 0 and a negative number all count as stale, since none names a live process.
  for (std::string stale : {std::to_string(deadPID()), std::string("0"), std::string("-5")}) {
    SCOPED_TRACE(stale);
    // A separate capture per case keeps record indices starting at 0.
    LogCapture caseLogs;
    writeAll(path, stale + "\n");
    auto lock = store::Lockfile::AcquireLock(path, caseLogs.logger());
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(readAll(path), me());
    auto recs = caseLogs.records();
    // Taking over logs two records: a warning with the stale PID, then the acquire.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(str(recs[0].at("level")), "WARN");
    EXPECT_EQ(str(recs[0].at("msg")), "removing stale lock file");
    EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"lock_file", "stale_pid"}));
    EXPECT_EQ(recs[0].at("stale_pid").as_int64(), std::stoll(stale));
    EXPECT_EQ(str(recs[1].at("msg")), "acquired lock after stale cleanup");
    EXPECT_EQ(LogCapture::attrKeys(recs[1]), (std::vector<std::string>{"lock_file", "pid"}));
    lock->Release();
  }
}

// Content that is not one integer, or the PID of a live process such as our parent or PID 1,
// blocks the acquire. The error quotes the raw content but parses it trimmed, as the abc\n case
// shows.
TEST_F(LockfileTest, UnreadableAndForeignLockFilesBlock) {
  struct Case {
    std::string content, error;
  };
  const std::string prefix = "lock file " + path + " ";
  const Case cases[] = {
      {"", prefix + R"(exists but could not be read: lock file contains invalid PID "": )" +
               R"(parsing "": invalid syntax)"},
      {"abc\n", prefix +
                    R"(exists but could not be read: lock file contains invalid PID "abc\n": )" +
                    R"(parsing "abc": invalid syntax)"},
      {"12 34", prefix +
                    R"(exists but could not be read: lock file contains invalid PID "12 34": )" +
                    R"(parsing "12 34": invalid syntax)"},
      {std::to_string(::getppid()),
       prefix + "is held by running process " + std::to_string(::getppid())},
      {"1", prefix + "is held by running process 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeAll(path, c.content);
    auto lock = store::Lockfile::AcquireLock(path, logs.logger());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), c.error);
    EXPECT_EQ(readAll(path), c.content);  // never taken over
  }
  // No refused acquire writes a log record.
  EXPECT_EQ(logs.size(), 0u);
}

// Release removes the file only while it holds our PID. Otherwise it warns with both PIDs and
// leaves the file, and with no file at all it stays silent.
TEST_F(LockfileTest, ReleaseLeavesAForeignOrMissingFileAlone) {
  auto lock = store::Lockfile::AcquireLock(path, logs.logger());
  ASSERT_TRUE(lock);
  writeAll(path, "999999");
  lock->Release();
  EXPECT_EQ(readAll(path), "999999");
  auto rec = logs.records().back();
  EXPECT_EQ(str(rec.at("level")), "WARN");
  EXPECT_EQ(str(rec.at("msg")), "lock file owned by another process, not removing");
  EXPECT_EQ(LogCapture::attrKeys(rec),
            (std::vector<std::string>{"lock_file", "owning_pid", "our_pid"}));
  EXPECT_EQ(rec.at("owning_pid").as_int64(), 999999);
  EXPECT_EQ(rec.at("our_pid").as_int64(), ::getpid());

  std::filesystem::remove(path);
  size_t before = logs.size();
  lock->Release();
  EXPECT_EQ(logs.size(), before);
}

// Moving hands the lock over. Destroying the moved-from object leaves the file, and the new holder
// removes it when it goes out of scope.
TEST_F(LockfileTest, TheLastHolderReleasesWhenItGoes) {
  {
    auto lock = store::Lockfile::AcquireLock(path, logs.logger());
    ASSERT_TRUE(lock);
    store::Lockfile moved = std::move(*lock);
    // The one moved from holds nothing: its end leaves the file alone.
    lock = base::Fail("gone");
    EXPECT_EQ(readAll(path), me());
    EXPECT_EQ(logs.size(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(str(logs.records().back().at("msg")), "released lock");

  // Released by hand, it does nothing more when it goes, even when the file is back.
  {
    auto lock = store::Lockfile::AcquireLock(path, logs.logger());
    ASSERT_TRUE(lock);
    // After this Release, the end of scope does nothing, so the file rewritten with our PID
    // survives.
    lock->Release();
    writeAll(path, me());
  }
  EXPECT_EQ(readAll(path), me());
  EXPECT_EQ(logs.size(), 4u);  // acquired, released, acquired, released
}

// processAlive is true for a running PID, and false for 0, for negative numbers, for reaped PIDs
// and for values beyond any PID range.
TEST(Process, LivenessTest) {
  EXPECT_TRUE(store::processAlive(base::CurrentPID()));
  EXPECT_TRUE(store::processAlive(1));  // EPERM or not, it exists
  EXPECT_FALSE(store::processAlive(0));
  EXPECT_FALSE(store::processAlive(-1));
  EXPECT_FALSE(store::processAlive(deadPID()));
  EXPECT_FALSE(store::processAlive(1LL << 40));

  // A child that has exited but was not waited for yet has ended too.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // waitid with WNOWAIT waits for the exit but leaves the child unreaped, so it is a zombie when
  // checked, and it is reaped right after.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(store::processAlive(zombie));
  ::waitpid(zombie, nullptr, 0);
}

// A port text private to this test run, so that parallel runs do not meet.
std::string testPort() {
  // Including our PID keeps each run's lock names distinct.
  return "test-" + me();
}

// The lock name is a fixed prefix followed by the port text. A second acquire for the same port in
// this process is refused with ErrSystemLockHeld and logs nothing.
TEST(SystemLock, SecondHolderInThisProcessIsRefusedUntilRelease) {
  LogCapture logs;
  const std::string port = testPort();
  auto first = store::SystemLock::AcquireSystemLock(port, logs.logger());
  ASSERT_TRUE(first) << first.error().text();
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(str(recs[0].at("msg")), "acquired system lock");
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"mutex", "port"}));
  EXPECT_EQ(str(recs[0].at("mutex")), "Global\\calvorent-license-server-" + port);
  EXPECT_EQ(str(recs[0].at("port")), port);

  auto second = store::SystemLock::AcquireSystemLock(port, logs.logger());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), store::ErrSystemLockHeld));
  // The error text quotes the name, so its backslash appears doubled.
  EXPECT_EQ(second.error().text(),
            "port " + port +
                " is already in use by another instance on this machine (system lock "
                "\"Global\\\\calvorent-license-server-" +
                port + "\"): system lock held by another instance");
  EXPECT_EQ(logs.size(), 1u);

  // Another port is another lock.
  auto other = store::SystemLock::AcquireSystemLock(port + "1", logs.logger());
  EXPECT_TRUE(other);

  first->Release();
  auto third = store::SystemLock::AcquireSystemLock(port, logs.logger());
  EXPECT_TRUE(third);
}

// Two pipes order the processes: the child reports on ready whether it got the lock, then blocks
// on quit until the parent closes its end.
TEST(SystemLock, HeldByAnotherProcessUntilItEnds) {
  const std::string port = testPort() + "-child";
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(quit[1]);
    auto lock = store::SystemLock::AcquireSystemLock(port, base::Logger::Discard());
    // The outcome travels as one byte. The (void)! form below silences an unused-result warning
    // that a plain void cast may not.
    char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(quit[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);                     // ends without Release: the kernel frees the lock
  }
  ::close(ready[1]);
  ::close(quit[0]);
  // However the test ends, the child is told to go and is waited for.
  struct Reap {
    int quitFd;
    pid_t pid;
    // finish closes quit, which ends the child's read, then reaps the child. Setting quitFd to -1
    // makes any later call, such as the destructor's, do nothing.
    void finish() {
      if (quitFd < 0) return;
      ::close(quitFd);
      ::waitpid(pid, nullptr, 0);
      quitFd = -1;
    }
    ~Reap() { finish(); }
  } reap{quit[1], child};

  char ok = 0;
  // Blocks until the child has tried for the lock, so the check below cannot run before the
  // child's acquire.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  auto held = store::SystemLock::AcquireSystemLock(port, base::Logger::Discard());
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), store::ErrSystemLockHeld));

  // Once the child is reaped its hold is gone, so the port can be taken here.
  reap.finish();
  auto after = store::SystemLock::AcquireSystemLock(port, base::Logger::Discard());
  EXPECT_TRUE(after) << after.error().text();
}

// The literal is split so that 48 does not extend the \0 escape. The resulting five-byte name
// contains a NUL and fails when the name is encoded.
TEST(SystemLock, UnusableNames) {
  auto nul = store::SystemLock::AcquireSystemLock(std::string("88\0"
                                                              "48",
                                                              5),
                                                  base::Logger::Discard());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "encode system lock mutex name: invalid argument");
  EXPECT_FALSE(Is(nul.error(), store::ErrSystemLockHeld));

  // A 200-character port yields a name that fails at creation. Neither failure counts as the lock
  // being held.
  auto tooLong =
      store::SystemLock::AcquireSystemLock(std::string(200, '9'), base::Logger::Discard());
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().text().starts_with(
      "create system lock mutex \"Global\\\\calvorent-license-server-999"));
  EXPECT_FALSE(Is(tooLong.error(), store::ErrSystemLockHeld));
}

}  // namespace
