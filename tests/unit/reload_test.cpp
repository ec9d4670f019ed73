// Reloading the product pools, the reload function of the serve command, the
// modification summary and the licenses-directory watcher (with shortened periods).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/reload.hpp"
#include "api/server.hpp"
#include "cli/reload_func.hpp"
#include "store/store.hpp"
#include "store_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetest::LogCapture;
using storetest::TempDir;
using storetest::writeAll;

namespace {

// Builds the minimal license text the reload function reads: type floating, two seats and an
// expiry far in the future.
std::string licenseJSON(const std::string& id, const std::string& product) {
  return R"({"id":")" + id + R"(","product":")" + product +
         R"(","type":"floating","seats":2,"expires":"2099-12-31"})";
}

// Sets a file's modification time to `ns` nanoseconds since the epoch.
void setMtime(const std::string& path, int64_t ns) {
  // `UTIME_OMIT` leaves the access time alone, so only the modification time changes.
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Division truncates toward zero, so a negative time gives a negative remainder. For example,
  // -1500000000 becomes -1 s and -500000000 ns, which the branch below turns into -2 s and
  // +500000000 ns.
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Moves a file's modification time one second forward: a "touch" whose effect does not
// depend on the file system's timestamp granularity.
void touch(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The current modification time is read in nanoseconds, so adding one whole second always yields
  // a different value.
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  setMtime(path, ns + 1000000000);
}

// The names come out in the map's own iteration order; the tests compare them against lists in
// name order.
std::vector<std::string> productNames(const license::ProductMapPtr& m) {
  std::vector<std::string> out;
  for (const auto& [name, pool] : *m)
    out.push_back(name);
  return out;
}

std::vector<std::string> stringList(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array())
    out.emplace_back(e.as_string());
  return out;
}

// Polls every 5 ms and fails once 10 s have passed without the predicate becoming true.
void waitFor(const std::function<bool()>& pred, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
    std::this_thread::sleep_for(5ms);
  }
}

// A server whose initial licenses come from `reload` when it has one (read quietly).
std::shared_ptr<api::Server> newServer(const std::string& dir, const base::Logger& logger,
                                       api::ReloadFunc reload, api::Server::Options options = {},
                                       std::vector<license::LicensePtr> initial = {}) {
  // The lease store has no file and discards its logs, so captured records come only from the
  // server and its reload function.
  auto leaseStore = store::Store::New(5min, "", base::Logger::Discard());
  options.licenses = std::move(initial);
  options.store = store::FileLeaseStore(leaseStore);
  options.heartbeatInterval = 2min;
  options.licensesDir = dir;
  options.logger = logger;
  options.reloadFunc = std::move(reload);
  return api::Server::NewServer(std::move(options));
}

}  // namespace

// The summary has one "name:mtime-in-ns" line per license file, sorted by name. Here a.lic comes
// first even though it was written second and has the later time.
TEST(ModHash, NameAndModificationTimeOfLicenseFilesInNameOrder) {
  TempDir dir;
  writeAll(dir.file("b.lic"), "{}");
  writeAll(dir.file("a.lic"), "{\"product\":\"x\"}");
  setMtime(dir.file("b.lic"), 1000000000);
  setMtime(dir.file("a.lic"), 2000000000);
  EXPECT_EQ(api::licFileModHash(dir.path()), "a.lic:2000000000\nb.lic:1000000000\n");

  // Other files, a directory named like a license file and upper-case suffixes do not
  // count; neither do contents or sizes.
  writeAll(dir.file("notes.txt"), "x");
  // The suffix check is case-sensitive: "C.LIC" is left out, as are "d.lic.bak" and the directory
  // "sub.lic".
  writeAll(dir.file("C.LIC"), "x");
  writeAll(dir.file("d.lic.bak"), "x");
  fs::create_directory(dir.file("sub.lic"));
  // The content and size change, but the old time is then restored, so an identical summary shows
  // that contents are not part of it.
  writeAll(dir.file("b.lic"), "a longer content than before");
  setMtime(dir.file("b.lic"), 1000000000);
  EXPECT_EQ(api::licFileModHash(dir.path()), "a.lic:2000000000\nb.lic:1000000000\n");

  // Before 1970 the number is negative; fractions of a second are kept.
  setMtime(dir.file("b.lic"), -1500000000);
  setMtime(dir.file("a.lic"), 1700000000123456789);
  EXPECT_EQ(api::licFileModHash(dir.path()), "a.lic:1700000000123456789\nb.lic:-1500000000\n");
}

// A missing path and a path to a regular file both give an empty summary instead of an error.
TEST(ModHash, UnreadableDirectoryGivesEmptyText) {
  TempDir dir;
  EXPECT_EQ(api::licFileModHash(dir.file("missing")), "");
  writeAll(dir.file("plain.lic"), "{}");
  EXPECT_EQ(api::licFileModHash(dir.file("plain.lic")), "");
  // `rfind` with position 0 works as a starts-with check.
  EXPECT_EQ(api::licFileModHash(dir.path()).rfind("plain.lic:", 0), 0u);
}

// Without a reload function the call fails, leaves the counter at zero and logs nothing.
TEST(Reload, WithoutReloadFunctionFailsAndChangesNothing) {
  LogCapture log;
  auto s = newServer("", log.logger(), nullptr);
  auto st = s->Reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no reload function configured");
  EXPECT_EQ(s->Counters().reloads.load(), 0);
  EXPECT_EQ(log.size(), 0u);
  s->StopWatcher();  // no watcher was started: nothing to stop, nothing happens
}

TEST(Reload, SwapsInNewPoolsCountsAndLogs) {
  LogCapture log;
  std::vector<license::LicensePtr> next;
  // Every license gets one seat and an expiry in the past; the logged file count includes such
  // licenses as well.
  auto make = [](std::string id, std::string product, std::string type) {
    auto l = std::make_shared<license::License>();
    l->ID = std::move(id);
    l->Product = std::move(product);
    l->Type = std::move(type);
    l->Seats = 1;
    l->Expires = "2000-01-01";  // expired ones count as license files all the same
    return license::LicensePtr(l);
  };
  next = {make("1", "cad", "floating"), make("2", "cad", "node_locked"), make("3", "sim", "trial")};
  // The reload function captures `next` by reference, so each `Reload` sees whatever the test
  // assigned last. The same list also seeds the server's first pools.
  auto s = newServer(
      "", log.logger(), [&]() -> base::Result<std::vector<license::LicensePtr>> { return next; },
      {}, next);
  // `before` holds the server's current map pointer. After the reload it still shows "cad" and
  // "sim", so the reload installs a new map rather than editing this one.
  auto before = s->products();
  ASSERT_EQ(productNames(before), (std::vector<std::string>{"cad", "sim"}));

  next = {make("4", "viewer", "floating")};
  ASSERT_TRUE(s->Reload());
  EXPECT_EQ(productNames(s->products()), (std::vector<std::string>{"viewer"}));
  // A reader that copied the old map keeps a consistent view of it.
  EXPECT_EQ(productNames(before), (std::vector<std::string>{"cad", "sim"}));
  EXPECT_EQ(s->Counters().reloads.load(), 1);

  next = {make("1", "cad", "floating"), make("2", "cad", "node_locked"), make("3", "sim", "trial")};
  ASSERT_TRUE(s->Reload());
  EXPECT_EQ(s->Counters().reloads.load(), 2);

  // "license_files" counts the licenses returned: 1 on the first reload, 3 on the second. Those
  // three licenses make only two products, and since the log's product order is not fixed, it is
  // sorted before comparing.
  auto recs = log.withMsg("licenses reloaded");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"license_files", "products"}));
  EXPECT_EQ(recs[0].at("license_files").as_int64(), 1);
  EXPECT_EQ(stringList(recs[0].at("products")), (std::vector<std::string>{"viewer"}));
  EXPECT_EQ(recs[1].at("license_files").as_int64(), 3);
  auto names = stringList(recs[1].at("products"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cad", "sim"}));
}

TEST(Reload, FailingReloadFunctionIsReturnedUnchanged) {
  LogCapture log;
  // The same error object is kept, so `base::Is` can check that `Reload` passes it on unchanged.
  const auto cause = base::Error::New("disk on fire");
  bool fail = false;
  auto s = newServer("", log.logger(), [&]() -> base::Result<std::vector<license::LicensePtr>> {
    if (fail) return std::unexpected(cause);
    auto l = std::make_shared<license::License>();
    l->Product = "cad";
    return std::vector<license::LicensePtr>{l};
  });
  ASSERT_TRUE(s->Reload());
  ASSERT_EQ(s->Counters().reloads.load(), 1);
  fail = true;
  auto st = s->Reload();
  ASSERT_FALSE(st);
  // The failed reload keeps the pools from the earlier success, does not raise the counter and
  // logs no "licenses reloaded".
  EXPECT_TRUE(base::Is(st.error(), cause));
  EXPECT_EQ(productNames(s->products()), (std::vector<std::string>{"cad"}));
  EXPECT_EQ(s->Counters().reloads.load(), 1);
  EXPECT_EQ(log.withMsg("licenses reloaded").size(), 1u);
}

TEST(ReloadFunc, ReadsTheDirectoryAndNeverFails) {
  TempDir dir;
  writeAll(dir.file("a.lic"), licenseJSON("A", "cad"));
  writeAll(dir.file("b.lic"), licenseJSON("B", "sim"));

  {
    LogCapture log;
    // `makeReloadFunc` returns a callable, which is invoked at once. Licenses come back in
    // file-name order, A then B, and nothing is logged.
    auto got = cli::makeReloadFunc(dir.path(), log.logger())();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0]->ID, "A");
    EXPECT_EQ((*got)[1]->ID, "B");
    EXPECT_EQ(log.size(), 0u);
  }
  {
    LogCapture log;
    // Without a directory the function still succeeds, with no licenses and one WARN record that
    // has no attributes.
    auto got = cli::makeReloadFunc("", log.logger())();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].at("level").as_string(), "WARN");
    EXPECT_EQ(recs[0].at("msg").as_string(),
              "licenses directory not configured — no licenses loaded");
    EXPECT_TRUE(LogCapture::attrKeys(recs[0]).empty());
  }
  {
    LogCapture log;
    const std::string missing = dir.file("gone");
    // A missing directory also gives success with no licenses. The warning carries the path and an
    // error text that names it.
    auto got = cli::makeReloadFunc(missing, log.logger())();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].at("level").as_string(), "WARN");
    EXPECT_EQ(recs[0].at("msg").as_string(), "failed to read licenses directory");
    EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"dir", "error"}));
    EXPECT_EQ(recs[0].at("dir").as_string(), missing);
    EXPECT_NE(recs[0].at("error").as_string().find("gone"), std::string::npos);
  }
}

// Each watcher test starts with two license files. The 20 ms polling period keeps the waits short.
class Watcher : public ::testing::Test {
 protected:
  static constexpr auto kPeriod = 20ms;
  void SetUp() override {
    writeAll(dir.file("a.lic"), licenseJSON("A", "cad"));
    writeAll(dir.file("b.lic"), licenseJSON("B", "sim"));
  }
  // The settle delay defaults to 5 ms. Tests that need the watcher to wait after a change pass a
  // longer one.
  void start(std::chrono::nanoseconds settleDelay = 5ms) {
    api::Server::Options opts;
    opts.watchPeriod = kPeriod;
    opts.settleDelay = settleDelay;
    auto reload = cli::makeReloadFunc(dir.path(), log.logger());
    // The initial licenses are read with a discarding logger, so the captured log holds only what
    // the watcher causes. The result is dereferenced unchecked, since the reload function returns
    // success even for a missing directory.
    server = newServer(dir.path(), log.logger(), reload, opts,
                       *cli::makeReloadFunc(dir.path(), base::Logger::Discard())());
    // The watcher takes its first summary on its own thread, unobservably; a change made
    // before that would be part of its baseline.
    letSeveralRoundsPass();
  }
  std::vector<boost::json::object> records() const { return log.records(); }
  std::vector<std::string> msgs() const {
    std::vector<std::string> out;
    for (const auto& r : records())
      out.emplace_back(r.at("msg").as_string());
    return out;
  }
  void TearDown() override {
    // Stops the watcher so it cannot keep polling the temporary directory after the test.
    if (server) server->StopWatcher();
  }
  // Counts records whose message matches exactly.
  size_t count(std::string_view msg) const {
    size_t n = 0;
    for (const auto& m : msgs())
      n += m == msg;
    return n;
  }
  size_t changes() const { return count("license files changed, auto-reloading"); }
  size_t reloads() const { return count("licenses reloaded"); }
  // Lets the watcher run many rounds; used only to show that nothing happens.
  static void letSeveralRoundsPass() { std::this_thread::sleep_for(kPeriod * 10); }

  TempDir dir;
  LogCapture log;
  std::shared_ptr<api::Server> server;
};

// Non-license files and directories, including one named "archive.lic", leave the summary
// unchanged, so nothing triggers. Touching a.lic gives exactly one change record, then one reload
// record.
TEST_F(Watcher, TouchedLicenseFileIsReloadedAndOtherFilesAreNot) {
  start();
  // Files that are no license files change nothing.
  writeAll(dir.file("notes.txt"), "hello");
  fs::create_directory(dir.file("expired"));
  fs::create_directory(dir.file("archive.lic"));
  letSeveralRoundsPass();
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(reloads(), 0u);

  touch(dir.file("a.lic"));
  waitFor([&] { return reloads() == 1; }, "the reload");
  auto recs = records();
  ASSERT_EQ(msgs(), (std::vector<std::string>{"license files changed, auto-reloading",
                                              "licenses reloaded"}));
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_TRUE(LogCapture::attrKeys(recs[0]).empty());
  // Both license files are still present, so the reload reports 2.
  EXPECT_EQ(recs[1].at("license_files").as_int64(), 2);
  EXPECT_EQ(server->Counters().reloads.load(), 1);

  // The same state does not trigger again.
  letSeveralRoundsPass();
  EXPECT_EQ(changes(), 1u);
}

// Deleting b.lic removes its summary line, and the reload drops the "sim" product it supplied.
TEST_F(Watcher, DeletedLicenseFileDropsItsProduct) {
  start();
  fs::remove(dir.file("b.lic"));
  waitFor([&] { return reloads() == 1; }, "the reload");
  EXPECT_EQ(productNames(server->products()), (std::vector<std::string>{"cad"}));
}

// Moving the directory away empties the summary, which counts as a change. The reload function
// then warns and returns no licenses, and moving the directory back changes the summary again for
// a second reload.
TEST_F(Watcher, RemovedDirectoryDropsAllPoolsAndRestoringBringsThemBack) {
  start();
  ASSERT_EQ(productNames(server->products()), (std::vector<std::string>{"cad", "sim"}));
  const std::string moved = dir.path() + "-moved";
  fs::rename(dir.path(), moved);
  waitFor([&] { return reloads() == 1; }, "the reload after removal");
  EXPECT_TRUE(server->products()->empty());
  auto warn = log.withMsg("failed to read licenses directory");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("dir").as_string(), dir.path());

  // The order shows the watcher's notice first, then the reload function's warning, then the
  // server's result.
  std::vector<std::string> msgs;
  for (const auto& r : log.records())
    msgs.emplace_back(r.at("msg").as_string());
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"license files changed, auto-reloading",
                                      "failed to read licenses directory", "licenses reloaded"}));

  fs::rename(moved, dir.path());
  waitFor([&] { return reloads() == 2; }, "the reload after restoring");
  EXPECT_EQ(productNames(server->products()), (std::vector<std::string>{"cad", "sim"}));
}

// After the watcher is stopped a real change goes unnoticed; calling stop twice does nothing more.
TEST_F(Watcher, StoppedWatcherReloadsNoMore) {
  start();
  server->StopWatcher();
  server->StopWatcher();  // a second stop is harmless
  touch(dir.file("a.lic"));
  letSeveralRoundsPass();
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(reloads(), 0u);
}

// With an hour of settle delay the touched change is seen but not yet acted on. Stopping must cut
// the delay short, and no reload happens.
TEST_F(Watcher, StopDuringTheSettleDelayEndsTheWatcherWithoutReloading) {
  start(std::chrono::hours(1));
  touch(dir.file("a.lic"));
  letSeveralRoundsPass();  // the watcher has seen the change and is settling
  server->StopWatcher();
  // Joins the watcher, which must not wait out the rest of the hour.
  server.reset();
  EXPECT_EQ(changes(), 0u);
  EXPECT_EQ(reloads(), 0u);
}

// With a real reload function and no directory, the reload still succeeds: one warning, then a
// report of zero files and an empty product list.
TEST(Reload, WithoutLicensesDirectorySucceedsWithNoLicenses) {
  LogCapture log;
  auto s = newServer("", log.logger(), cli::makeReloadFunc("", log.logger()));
  ASSERT_TRUE(s->Reload());
  EXPECT_TRUE(s->products()->empty());
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("msg").as_string(),
            "licenses directory not configured — no licenses loaded");
  EXPECT_EQ(recs[1].at("msg").as_string(), "licenses reloaded");
  EXPECT_EQ(recs[1].at("license_files").as_int64(), 0);
  EXPECT_TRUE(recs[1].at("products").as_array().empty());
}

// Releasing the last server reference alone must end the watcher, so a later touch is never
// noticed.
TEST_F(Watcher, DroppedServerEndsItsWatcher) {
  start();
  server.reset();  // without StopWatcher: must neither hang nor reload afterwards
  touch(dir.file("a.lic"));
  letSeveralRoundsPass();
  EXPECT_EQ(changes(), 0u);
}
