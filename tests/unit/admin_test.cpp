// Admin endpoints: the admin gate, force-release, reload, purge of expired license
// files and the delayed shutdown, driven through the server's request handler.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/server.hpp"
#include "base/fault_file_system.hpp"
#include "license/licenses_dir.hpp"
#include "store/store.hpp"
#include "unit/store_fixtures.hpp"
#include "unit/system_words.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using storetest::LogCapture;
using storetest::TempDir;

// A floating license with two seats that stays valid; `id` and `product` go into the JSON as
// given, without escaping, so callers pass plain names.
std::string validLicense(std::string_view id, std::string_view product) {
  return R"({"id":")" + std::string(id) + R"(","product":")" + std::string(product) +
         R"(","type":"floating","seats":2,"expires":"2999-12-31"})";
}
// The same license with an expiry date long past, which the purge moves.
std::string expiredLicense(std::string_view id, std::string_view product) {
  return R"({"id":")" + std::string(id) + R"(","product":")" + std::string(product) +
         R"(","type":"floating","seats":2,"expires":"2001-01-01"})";
}

// A server over a fresh store and a temporary licenses directory; an empty `adminKey` leaves the
// admin gate open, `withDir` false configures no licenses directory, and `withReload` false gives
// no reload function.
struct Fixture {
  explicit Fixture(std::string adminKey = "", bool withDir = true, bool withReload = true,
                   api::Server::Options options = {}) {
    store = store::Store::New(5min, "", logs.logger());
    std::string licDir = withDir ? dir.path() : "";
    api::ReloadFunc reload;
    if (withReload) {
      // Counts each call and loads the directory anew, passing a load error on as the reload's
      // error.
      reload = [this]() -> base::Result<std::vector<license::LicensePtr>> {
        ++reloadCalls;
        auto res = license::loadLicenses(dir.path(), base::Logger::Discard());
        if (!res) return std::unexpected(res.error());
        return res->licenses;
      };
    }
    std::vector<license::LicensePtr> licenses;
    // Licenses already in the directory when the fixture starts become the first pools; a load
    // error leaves them empty.
    if (withDir) {
      if (auto res = license::loadLicenses(dir.path(), base::Logger::Discard())) {
        licenses = res->licenses;
      }
    }
    options.licenses = std::move(licenses);
    options.store = store::FileLeaseStore(store);
    options.heartbeatInterval = 10s;
    options.licensesDir = licDir;
    options.adminKey = std::move(adminKey);
    options.logger = logs.logger();
    options.reloadFunc = reload;
    server = api::Server::NewServer(std::move(options));
  }
  // Stops the directory watcher before the server is released, and stops the store only once the
  // server that uses it is gone.
  ~Fixture() {
    server->StopWatcher();
    server.reset();
    store->Stop();
  }

  // Sends a POST straight to the server's handler, with no socket; `tooLarge` marks the body as
  // cut off at the size limit.
  http::Response post(std::string path, std::string body = "", http::Headers headers = {},
                      bool tooLarge = false) {
    http::Request r;
    r.method = "POST";
    r.target = path;
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.bodyTooLarge = tooLarge;
    http::Response w;
    server->Handler()(r, w);
    return w;
  }

  // Puts a lease for alice into the store directly, without going through HTTP, and fails the test
  // if the store refuses it.
  store::Lease checkout(std::string id, std::string machine, std::string product) {
    auto l = storetest::makeLease(std::move(id), "alice", std::move(machine), std::move(product),
                                  "floating", "100", base::Now());
    auto res = store->Checkout(l, 100);
    EXPECT_TRUE(res.has_value());
    return l;
  }

  // Sorted, so that the expectations do not depend on the order in which the store lists its
  // leases.
  std::vector<std::string> leaseIDs() {
    std::vector<std::string> ids;
    for (const auto& l : store->ListAll())
      ids.push_back(l.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TempDir dir;  // before the server, which may watch it
  LogCapture logs;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<api::Server> server;
  // Atomic, since the reload function can run from the server's watcher as well as from requests.
  std::atomic<int> reloadCalls{0};
};

// Looks up the first header with exactly this name, letter case included; empty when there is
// none.
std::string header(const http::Response& w, std::string_view name) {
  for (const auto& [k, v] : w.headers)
    if (k == name) return v;
  return "";
}

// Every JSON reply ends with a newline after the body.
void expectJSON(const http::Response& w, int status, std::string_view body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, std::string(body) + "\n");
  EXPECT_EQ(header(w, "Content-Type"), "application/json");
}

// The error reply for `msg`, escaped as JSON (Windows paths hold backslashes).
std::string errorJSON(const std::string& msg) {
  return boost::json::serialize(boost::json::object{{"error", msg}});
}

// All four admin endpoints sit behind the same key check.
const std::vector<std::string> kAdminPaths = {"/v1/admin/force-release", "/v1/admin/reload",
                                              "/v1/admin/purge-expired", "/v1/admin/shutdown"};

}  // namespace

TEST(AdminGate, RefusesMissingOrWrongKeyBeforeDoingAnything) {
  Fixture f("s3cret");
  f.checkout("L1", "m1", "cad");
  for (const auto& path : kAdminPaths) {
    SCOPED_TRACE(path);
    // No header, a longer key, a prefix of the key and an empty key are all refused, so the key
    // must match in full.
    for (const http::Headers& h : std::vector<http::Headers>{
             {}, {{"X-API-Key", "s3cretX"}}, {{"X-API-Key", "s3cre"}}, {{"X-API-Key", ""}}}) {
      expectJSON(f.post(path, R"({"lease_id":"L1"})", h), 401,
                 R"({"error":"admin API key required"})");
    }
  }
  // The refused requests had no effect: the lease is still there, no shutdown was raised and no
  // reload ran.
  EXPECT_EQ(f.leaseIDs(), std::vector<std::string>{"L1"});
  EXPECT_FALSE(f.server->ShutdownCh().IsRaised());
  EXPECT_EQ(f.reloadCalls, 0);
  // The body is not looked at before the key: an unreadable one still gets 401.
  expectJSON(f.post("/v1/admin/force-release", "{", {}), 401,
             R"({"error":"admin API key required"})");
}

TEST(AdminGate, RightKeyInAnyHeaderCaseAndOpenWithoutKey) {
  Fixture f("s3cret");
  f.checkout("L1", "m1", "cad");
  // The header name is matched regardless of letter case.
  expectJSON(f.post("/v1/admin/force-release", R"({"lease_id":"L1"})", {{"x-api-key", "s3cret"}}),
             200, R"({"removed":1,"status":"released"})");

  // A fixture without an admin key leaves the admin endpoints open to any request.
  Fixture open;
  open.checkout("L2", "m1", "cad");
  expectJSON(open.post("/v1/admin/force-release", R"({"lease_id":"L2"})"), 200,
             R"({"removed":1,"status":"released"})");
}

TEST(ForceRelease, RefusesUnreadableOrIncompleteRequests) {
  struct Case {
    std::string body;
    bool tooLarge;
    int status;
    std::string reply;
  };
  const std::string invalid = R"({"error":"invalid request body"})";
  const std::string required = R"({"error":"lease_id or machine_id is required"})";
  // A body that is not a JSON object, or that gives a member the wrong type, is invalid; a
  // readable body that names neither lease_id nor machine_id is incomplete (null and empty count
  // as absent, and product alone is not enough); an unknown lease ID gets 404.
  const std::vector<Case> cases = {
      {"", false, 400, invalid},
      {"   ", false, 400, invalid},
      {"not json", false, 400, invalid},
      {R"({"lease_id":5})", false, 400, invalid},
      {R"({"machine_id":["m1"]})", false, 400, invalid},
      {R"("L1")", false, 400, invalid},
      {"[]", false, 400, invalid},
      // Cut off at the body limit before the first value was complete.
      {R"({"lease_id":"L1","pad":")" + std::string(1000, 'x'), true, 400, invalid},
      {"{}", false, 400, required},
      {"null", false, 400, required},
      {R"({"lease_id":null,"machine_id":""})", false, 400, required},
      {R"({"product":"cad"})", false, 400, required},
      {R"({"lease_id":"nope"})", false, 404, R"({"error":"lease nope not found"})"},
  };
  Fixture f;
  f.checkout("L1", "m1", "cad");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    expectJSON(f.post("/v1/admin/force-release", c.body, {}, c.tooLarge), c.status, c.reply);
  }
  // None of the refused requests removed a lease, counted a release or logged one.
  EXPECT_EQ(f.leaseIDs(), std::vector<std::string>{"L1"});
  EXPECT_EQ(f.server->Counters().forceReleases.load(), 0);
  EXPECT_TRUE(f.logs.withMsg("force-release").empty());
}

TEST(ForceRelease, ByLeaseIDIgnoresMachineAndReadsOnlyTheFirstValue) {
  Fixture f;
  f.checkout("L1", "m1", "cad");
  f.checkout("L2", "m1", "cam");
  f.checkout("L3", "m2", "cad");
  // lease_id wins over machine_id; what follows the first value is not read; a body
  // cut off at the limit after a complete first value still counts.
  expectJSON(f.post("/v1/admin/force-release", R"({"lease_id":"L1","machine_id":"m1"} trailing)",
                    {}, true),
             200, R"({"removed":1,"status":"released"})");
  // Only L1 went, though L2 is on machine m1 too, so machine_id played no part.
  EXPECT_EQ(f.leaseIDs(), (std::vector<std::string>{"L2", "L3"}));
  // Member names match up to letter case.
  expectJSON(f.post("/v1/admin/force-release", R"({"LEASE_ID":"L3"})"), 200,
             R"({"removed":1,"status":"released"})");
  EXPECT_EQ(f.leaseIDs(), std::vector<std::string>{"L2"});
  EXPECT_EQ(f.server->Counters().forceReleases.load(), 2);

  auto recs = f.logs.withMsg("force-release");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  // A release by lease ID logs the lease_id attribute and nothing else.
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), std::vector<std::string>{"lease_id"});
  EXPECT_EQ(recs[0].at("lease_id").as_string(), "L1");
}

TEST(ForceRelease, ByMachineOptionallyRestrictedToProduct) {
  Fixture f;
  f.checkout("L1", "m1", "cad");
  f.checkout("L2", "m1", "cam");
  f.checkout("L3", "m2", "cad");
  // Machine m1 together with product cam matches only L2.
  expectJSON(f.post("/v1/admin/force-release", R"({"machine_id":"m1","product":"cam"})"), 200,
             R"({"removed":1,"status":"released"})");
  EXPECT_EQ(f.leaseIDs(), (std::vector<std::string>{"L1", "L3"}));
  // A machine with no leases still succeeds, with removed 0.
  expectJSON(f.post("/v1/admin/force-release", R"({"machine_id":"nobody"})"), 200,
             R"({"removed":0,"status":"released"})");
  f.checkout("L4", "m2", "cam");
  // Without a product, every lease of machine m2 goes: L3 and L4.
  expectJSON(f.post("/v1/admin/force-release", R"({"machine_id":"m2"})"), 200,
             R"({"removed":2,"status":"released"})");
  EXPECT_EQ(f.leaseIDs(), std::vector<std::string>{"L1"});
  // Every successful request counts once, also when it removed nothing.
  EXPECT_EQ(f.server->Counters().forceReleases.load(), 3);

  auto recs = f.logs.withMsg("force-release");
  ASSERT_EQ(recs.size(), 3u);
  // A release by machine logs product, machine_id and removed, in that order; product is the empty
  // string when the request named none.
  EXPECT_EQ(LogCapture::attrKeys(recs[0]),
            (std::vector<std::string>{"product", "machine_id", "removed"}));
  EXPECT_EQ(recs[0].at("product").as_string(), "cam");
  EXPECT_EQ(recs[0].at("machine_id").as_string(), "m1");
  EXPECT_EQ(recs[0].at("removed").as_int64(), 1);
  EXPECT_EQ(recs[1].at("product").as_string(), "");
  EXPECT_EQ(recs[1].at("removed").as_int64(), 0);
}

TEST(Reload, WithoutReloadFunctionFailsAndLogs) {
  Fixture f("", true, false);
  // Without a reload function the reload answers 500 and logs the same text at ERROR.
  expectJSON(f.post("/v1/admin/reload"), 500, R"({"error":"no reload function configured"})");
  auto recs = f.logs.withMsg("reload failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), std::vector<std::string>{"error"});
  EXPECT_EQ(recs[0].at("error").as_string(), "no reload function configured");
}

TEST(Reload, ReplacesTheProductPools) {
  Fixture f;
  // The directory starts empty, so there are no pools until a reload reads a.lic.
  EXPECT_TRUE(f.server->products()->empty());
  storetest::writeAll(f.dir.file("a.lic"), validLicense("A", "cad"));
  // The reload ignores its body, even one that is not JSON.
  expectJSON(f.post("/v1/admin/reload", "ignored {"), 200, R"({"status":"reloaded"})");
  EXPECT_EQ(f.reloadCalls, 1);
  EXPECT_EQ(f.server->products()->count("cad"), 1u);
}

TEST(Purge, NothingExpiredMovesNothingAndDoesNotReload) {
  Fixture f;
  storetest::writeAll(f.dir.file("b.lic"), validLicense("B", "cad"));
  // With nothing moved, files is null rather than an empty list, and no expired folder is made.
  expectJSON(f.post("/v1/admin/purge-expired"), 200,
             R"({"files":null,"moved":0,"status":"purged"})");
  EXPECT_FALSE(fs::exists(f.dir.file("expired")));
  EXPECT_EQ(f.reloadCalls, 0);
  auto recs = f.logs.withMsg("purged expired licenses");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(LogCapture::attrKeys(recs[0]), (std::vector<std::string>{"count", "files"}));
  EXPECT_EQ(recs[0].at("count").as_int64(), 0);
  EXPECT_TRUE(recs[0].at("files").is_null());
}

TEST(Purge, MovesEveryInvalidLicenseFileByNameAndReloads) {
  Fixture f;
  storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
  storetest::writeAll(f.dir.file("b.lic"), validLicense("B", "cad"));
  // Not expired but invalid: no product.
  storetest::writeAll(f.dir.file("c.lic"),
                      R"({"id":"C","type":"floating","seats":1,"expires":"2999-01-01"})");
  // An unreadable expiry date.
  storetest::writeAll(f.dir.file("d.lic"),
                      R"({"id":"D","product":"cad","type":"floating","seats":1,"expires":"soon"})");
  // A second file with an ID already in use: skipped by the loader, still moved.
  storetest::writeAll(f.dir.file("e.lic"), expiredLicense("A", "cad"));
  // Never touched: other endings, upper case, directories, files that do not parse.
  storetest::writeAll(f.dir.file("Z.LIC"), expiredLicense("X1", "cad"));
  storetest::writeAll(f.dir.file("a.lic.bak"), expiredLicense("X2", "cad"));
  storetest::writeAll(f.dir.file("bad.lic"), "{not json");
  fs::create_directory(f.dir.file("x.lic"));
  // An earlier purge left an a.lic behind: the new one replaces it.
  fs::create_directory(f.dir.file("expired"));
  storetest::writeAll(f.dir.file("expired/a.lic"), "old");
  // The pools still hold the expired license until the purge reloads.
  expectJSON(f.post("/v1/admin/reload"), 200, R"({"status":"reloaded"})");
  // c.lic has no product and e.lic reuses the ID A, so neither of them reaches the pool.
  ASSERT_EQ(f.server->products()->at("cad")->FloatingLicenses.size(), 3u);  // a, b, d

  // Moved files are listed by name in sorted order, and moved equals the length of the list.
  expectJSON(f.post("/v1/admin/purge-expired"), 200,
             R"({"files":["a.lic","c.lic","d.lic","e.lic"],"moved":4,"status":"purged"})");
  for (const auto* name : {"a.lic", "c.lic", "d.lic", "e.lic"}) {
    EXPECT_FALSE(fs::exists(f.dir.file(name))) << name;
    EXPECT_TRUE(fs::is_regular_file(f.dir.file(std::string("expired/") + name))) << name;
  }
  // The expired a.lic from the new purge replaced the old file left by the earlier one.
  EXPECT_EQ(storetest::readAll(f.dir.file("expired/a.lic")), expiredLicense("A", "cad"));
  for (const auto* name : {"b.lic", "Z.LIC", "a.lic.bak", "bad.lic"})
    EXPECT_TRUE(fs::is_regular_file(f.dir.file(name))) << name;
  EXPECT_TRUE(fs::is_directory(f.dir.file("x.lic")));
  // Reloaded before the reply: only b.lic's license is left in the pool.
  EXPECT_EQ(f.reloadCalls, 2);
  auto pool = f.server->products()->at("cad");
  ASSERT_EQ(pool->FloatingLicenses.size(), 1u);
  EXPECT_EQ(pool->FloatingLicenses[0]->ID, "B");

  auto recs = f.logs.withMsg("purged expired licenses");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_EQ(recs[0].at("count").as_int64(), 4);
  // The log record lists the same files as the reply.
  EXPECT_EQ(boost::json::serialize(recs[0].at("files")), R"(["a.lic","c.lic","d.lic","e.lic"])");
}

TEST(Purge, CreatesExpiredDirectoryWithMode0755) {
  if (!storetest::kPermissionBits) GTEST_SKIP() << "no permission bits on this system";
  Fixture f;
  storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
  // A umask of 0 lets the directory keep exactly the mode the server asks for; the old mask is put
  // back at once, so later tests run with it.
  mode_t old = ::umask(0);
  auto w = f.post("/v1/admin/purge-expired");
  ::umask(old);
  expectJSON(w, 200, R"({"files":["a.lic"],"moved":1,"status":"purged"})");
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.file("expired").c_str(), &st), 0);
  // Only the permission, set-id and sticky bits are compared, against 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Purge, Failures) {
  {
    // Without a licenses directory the purge fails before it reads anything.
    Fixture f("", false);
    expectJSON(f.post("/v1/admin/purge-expired"), 500,
               R"({"error":"licenses directory not configured"})");
  }
  {
    // No reload function, so no watcher looks at the directory while it is removed.
    Fixture f("", true, false);
    // With the folder gone, the listing error carries the path and the system's own words for a
    // missing directory.
    fs::remove_all(f.dir.path());
    expectJSON(f.post("/v1/admin/purge-expired"), 500,
               errorJSON("read licenses dir: open " + f.dir.path() + ": " +
                         storetest::missingDirectoryWords()));
    // Made again so that the temporary directory exists when the fixture ends.
    fs::create_directory(f.dir.path());
  }
  {
    // `expired` exists as a file: nothing can be moved, nothing is logged as purged.
    Fixture f;
    storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
    storetest::writeAll(f.dir.file("expired"), "");
    auto w = f.post("/v1/admin/purge-expired");
    EXPECT_EQ(w.status, 500);
    // Only the start of the message is fixed; the rest comes from the system.
    EXPECT_TRUE(w.body.starts_with(R"({"error":"create expired dir: )")) << w.body;
    EXPECT_TRUE(fs::exists(f.dir.file("a.lic")));
    EXPECT_TRUE(f.logs.withMsg("purged expired licenses").empty());
    // A failed purge never leads to a reload.
    EXPECT_EQ(f.reloadCalls, 0);
  }
  {
    // The second rename fails: the first move stays, the purge stops without reload.
    Fixture f;
    storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
    storetest::writeAll(f.dir.file("b.lic"), expiredLicense("B", "cad"));
    storetest::writeAll(f.dir.file("c.lic"), expiredLicense("C", "cad"));
    // A non-empty directory at expired/b.lic stands where b.lic would go, so its rename fails; the
    // files are taken in name order, so a.lic has moved already and c.lic is never tried.
    fs::create_directories(f.dir.file("expired/b.lic/inner"));
    auto w = f.post("/v1/admin/purge-expired");
    expectJSON(w, 500,
               errorJSON("move b.lic: rename " + f.dir.file("b.lic") + " " + f.dir.file("expired") +
                         base::kPathSeparator + "b.lic: " + storetest::dirInTheWayText()));
    EXPECT_TRUE(fs::exists(f.dir.file("expired/a.lic")));
    EXPECT_TRUE(fs::exists(f.dir.file("b.lic")));
    EXPECT_TRUE(fs::exists(f.dir.file("c.lic")));
    EXPECT_TRUE(f.logs.withMsg("purged expired licenses").empty());
    EXPECT_EQ(f.reloadCalls, 0);
  }
}

TEST(Purge, RefusesAnExpiredThatIsNoRealDirectory) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> plant;
    std::string error;  // after "<dir>/expired"
  };
  // Each case plants something other than a real directory at expired before the purge; the
  // expected error text follows the expired path.
  std::vector<Case> cases = {
      {"a file", [](const TempDir& d) { storetest::writeAll(d.file("expired"), ""); },
       " exists and is not a directory"},
  };
#ifndef _WIN32
  // A link to a directory elsewhere would send the purged files there.
  cases.push_back({"a link to a directory",
                   [](const TempDir& d) {
                     fs::create_directory(d.file("elsewhere"));
                     fs::create_directory_symlink(d.file("elsewhere"), d.file("expired"));
                   },
                   " is a symbolic link, not a directory"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
    c.plant(f.dir);
    expectJSON(f.post("/v1/admin/purge-expired"), 500,
               errorJSON("create expired dir: " + f.dir.file("expired") + c.error));
    EXPECT_TRUE(fs::is_regular_file(f.dir.file("a.lic")));
    // Nothing reached the link's target.
    EXPECT_FALSE(fs::exists(f.dir.file("elsewhere/a.lic")));
    EXPECT_TRUE(f.logs.withMsg("purged expired licenses").empty());
    EXPECT_EQ(f.reloadCalls, 0);
  }
}

TEST(Purge, DiskFaultsThroughTheFileSystem) {
  struct Case {
    base::FaultFileSystem::Op op;
    std::function<std::string(const TempDir&)> error;
  };
  const std::string perm = storetest::systemWords(base::ErrPermission);
  // One case for each file-system step the purge takes: listing the folder, making expired and
  // renaming a file, each failing with a permission error.
  const Case cases[] = {
      {base::FaultFileSystem::Op::kList,
       [&](const TempDir& d) { return "read licenses dir: open " + d.path() + ": " + perm; }},
      {base::FaultFileSystem::Op::kMakeDir,
       [&](const TempDir& d) {
         return "create expired dir: mkdir " + d.file("expired") + ": " + perm;
       }},
      {base::FaultFileSystem::Op::kRename,
       [&](const TempDir& d) {
         return "move a.lic: rename " + d.file("a.lic") + " " + d.file("expired") +
                base::kPathSeparator + "a.lic: " + perm;
       }},
  };
  for (const auto& c : cases) {
    // Declared before the fixture, so it outlives the server that holds a pointer to it.
    base::FaultFileSystem faults;
    api::Server::Options opts;
    opts.fs = &faults;
    Fixture f("", true, true, opts);
    // The trace shows the expected error, which needs the fixture's directory path.
    SCOPED_TRACE(c.error(f.dir));
    storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
    // Armed only after a.lic is written, so the setup itself does not meet the fault.
    faults.FailStep(c.op, base::ErrPermission);
    expectJSON(f.post("/v1/admin/purge-expired"), 500, errorJSON(c.error(f.dir)));
    // The failed step left a.lic where it was.
    EXPECT_TRUE(fs::is_regular_file(f.dir.file("a.lic")));
    EXPECT_TRUE(f.logs.withMsg("purged expired licenses").empty());
    // The fault struck once: the next purge moves the file.
    expectJSON(f.post("/v1/admin/purge-expired"), 200,
               R"({"files":["a.lic"],"moved":1,"status":"purged"})");
  }
}

#ifndef _WIN32
TEST(Purge, APipeNamedLikeALicenseStaysAndHoldsNothingUp) {
  Fixture f;
  // A pipe named p.lic: opening it for reading would wait for a writer, so a purge that answers at
  // all did not wait on the pipe.
  ASSERT_EQ(::mkfifo(f.dir.file("p.lic").c_str(), 0644), 0);
  storetest::writeAll(f.dir.file("q.lic"), expiredLicense("Q", "cad"));
  expectJSON(f.post("/v1/admin/purge-expired"), 200,
             R"({"files":["q.lic"],"moved":1,"status":"purged"})");
  EXPECT_TRUE(fs::is_fifo(f.dir.file("p.lic")));
}
#endif

TEST(Purge, ReloadFailureIsLoggedAndDoesNotChangeTheReply) {
  Fixture f("", true, false);
  storetest::writeAll(f.dir.file("a.lic"), expiredLicense("A", "cad"));
  // The reload after the purge fails here for lack of a reload function, yet the reply still
  // reports the move.
  expectJSON(f.post("/v1/admin/purge-expired"), 200,
             R"({"files":["a.lic"],"moved":1,"status":"purged"})");
  auto recs = f.logs.withMsg("reload after purge failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(recs[0].at("error").as_string(), "no reload function configured");
  // The purge record is written as well as the reload error.
  EXPECT_EQ(f.logs.withMsg("purged expired licenses").size(), 1u);
}

TEST(Shutdown, RepliesFirstAndRaisesTheSignalAfterTheDelay) {
  api::Server::Options opts;
  // A short delay, so that the signal comes soon after the reply.
  opts.shutdownDelay = 20ms;
  Fixture f("", true, true, opts);
  expectJSON(f.post("/v1/admin/shutdown"), 200, R"({"status":"shutting down"})");
  // The reply came first; the signal is then awaited for up to 10 s.
  EXPECT_TRUE(f.server->ShutdownCh().WaitFor(10s));
  // A second request while the server is still up gets the same reply.
  expectJSON(f.post("/v1/admin/shutdown"), 200, R"({"status":"shutting down"})");
  auto recs = f.logs.withMsg("shutdown requested via API");
  // Each request logs once, with no attributes.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("level").as_string(), "INFO");
  EXPECT_TRUE(LogCapture::attrKeys(recs[0]).empty());
}

TEST(Shutdown, HandlerDoesNotWaitForTheSignal) {
  api::Server::Options opts;
  // An hour-long delay: if the handler waited for the signal, the post below would not return.
  opts.shutdownDelay = std::chrono::hours(1);
  Fixture f("", true, true, opts);
  expectJSON(f.post("/v1/admin/shutdown"), 200, R"({"status":"shutting down"})");
  // The handler has returned while the hour has not passed.
  EXPECT_FALSE(f.server->ShutdownCh().IsRaised());
}
