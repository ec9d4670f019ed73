// Reading the licenses directory: which files count, their order, the skip rules and
// the warnings they leave in the log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fault_file_system.hpp"
#include "base/log.hpp"
#include "license/licenses_dir.hpp"
#include "unit/store_fixtures.hpp"
#include "unit/system_words.hpp"

namespace fs = std::filesystem;

namespace {

// One parsed log record: its level, message and attributes in written order.
struct Record {
  // Level and message come from the fixed leading keys, and the rest stay as JSON values paired
  // with their names.
  std::string level, msg;
  std::vector<std::pair<std::string, boost::json::value>> attrs;

  // Attribute names in written order, so a test can pin both which attributes a record has and
  // their order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : attrs)
      out.push_back(k);
    return out;
  }
  // A missing or non-string attribute yields a placeholder naming the key, so a mismatch shows up
  // in the failure text instead of throwing.
  std::string str(const std::string& key) const {
    for (const auto& [k, v] : attrs)
      if (k == key && v.is_string()) return std::string(v.get_string());
    return "<missing " + key + ">";
  }
  // A missing or non-integer attribute is reported as a test failure and read as 0.
  int64_t num(const std::string& key) const {
    for (const auto& [k, v] : attrs)
      if (k == key && v.is_int64()) return v.get_int64();
    ADD_FAILURE() << "no integer attribute " << key;
    return 0;
  }
};

// Each test gets its own directory under the temp path, named by process ID and test name. SetUp
// clears any leftover directory before creating it.
class LicensesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("licenses_dir_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  // A valid floating license with the extra members spliced in before the closing brace, so extra
  // must begin with a comma.
  static std::string licenseJSON(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","product":"cad","type":"floating","seats":1,"expires":"2030-01-01")" + extra + "}";
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Loads through the fixture's FaultFileSystem, so faults set on files apply. Every line the
  // logger writes is appended to lines, which therefore collects the warnings of all loads in one
  // test.
  base::Result<license::loadResult> load() { return load(dir.string()); }
  base::Result<license::loadResult> load(const std::string& d) {
    base::Logger logger([this](std::string_view line) { lines.emplace_back(line); });
    return license::loadLicenses(d, logger, nullptr, files);
  }

  // Each log line must be one JSON object ending in a newline, with time, level and msg as its
  // first three keys in that order. boost::json keeps member order, so the attributes follow as
  // written.
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const auto& line : lines) {
      EXPECT_TRUE(line.ends_with("\n"));
      auto v = boost::json::parse(line);
      const auto& obj = v.as_object();
      Record r;
      auto it = obj.begin();
      EXPECT_EQ(it->key(), "time");
      ++it;
      EXPECT_EQ(it->key(), "level");
      r.level = it->value().as_string();
      ++it;
      EXPECT_EQ(it->key(), "msg");
      r.msg = it->value().as_string();
      for (++it; it != obj.end(); ++it)
        r.attrs.emplace_back(std::string(it->key()), it->value());
      out.push_back(std::move(r));
    }
    return out;
  }

  static std::vector<std::string> ids(const license::loadResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.licenses)
      out.push_back(l->ID);
    return out;
  }

  fs::path dir;
  std::vector<std::string> lines;
  base::FaultFileSystem files;
};

using Keys = std::vector<std::string>;

}  // namespace

// An empty directory loads nothing. After that, only entries named with a lowercase .lic suffix
// directly in the directory count. Hidden state files, .LIC, .lic.bak, a bare lic, files inside
// subdirectories and a directory named x.lic are all passed over without a warning.
TEST_F(LicensesDir, EmptyAndUnrelatedEntries) {
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->licenses.empty());

  write(".leases", "{}");
  write(".leases.tmp", "{}");
  write(".calvorent-lock", "123");
  write("A.LIC", licenseJSON("upper"));
  write("x.lic.bak", licenseJSON("bak"));
  write("lic", licenseJSON("bare"));
  write("readme.txt", "hello");
  fs::create_directories(dir / "expired");
  std::ofstream(dir / "expired" / "old.lic") << licenseJSON("old");
  fs::create_directories(dir / "x.lic");
  r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->licenses.empty());
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// Loading does not run Validate, so the expired record and the unknown-type record both come
// through. Order is by the raw bytes of the whole file name: a.lic precedes a0.lic because '.'
// sorts before '0', and .lic, whose name is only the suffix, still counts.
TEST_F(LicensesDir, LoadsInByteOrderOfNames) {
  write("b.lic", licenseJSON("b"));
  write("a.lic", licenseJSON("a", R"(,"notes":"extra members are ignored")"));
  write("B.lic", licenseJSON("B"));
  write("_.lic", licenseJSON("_"));
  write("a0.lic", licenseJSON("a0"));
  write(".lic", licenseJSON("dot"));
  write("expired.lic", R"({"id":"old","product":"cad","type":"floating","seats":1,)"
                       R"("expires":"2001-01-01"})");
  write("invalid-but-readable.lic", R"({"id":"bad","type":"trial"})");
  auto r = load();
  ASSERT_TRUE(r.has_value());
  // '.' < 'B' < '_' < 'a' < 'b' < 'e' < 'i' in byte order.
  EXPECT_EQ(ids(*r), (Keys{"dot", "B", "_", "a", "a0", "b", "old", "bad"}));
  EXPECT_TRUE(lines.empty());
}

// Each file that fails to parse (not JSON, wrongly typed, an array, or two objects) yields one
// warning, and the load itself still succeeds.
TEST_F(LicensesDir, SkipsUnreadableFilesWithWarning) {
  write("a.lic", "not json");
  write("b.lic", R"({"id":"b","seats":"5"})");
  write("c.lic", licenseJSON("c"));
  write("d.lic", "[" + licenseJSON("d") + "]");
  write("e.lic", licenseJSON("e") + licenseJSON("e2"));
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), Keys{"c"});

  auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  const char* skipped[] = {"a.lic", "b.lic", "d.lic", "e.lic"};
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].level, "WARN");
    EXPECT_EQ(recs[i].msg, "skipping invalid license file");
    EXPECT_EQ(recs[i].keys(), (Keys{"path", "error"}));
    // The path in the warning is the full joined path, not the bare file name.
    EXPECT_EQ(recs[i].str("path"), path(skipped[i]));
    EXPECT_TRUE(recs[i].str("error").starts_with("parse license: ")) << recs[i].str("error");
  }
}

// Only version 1 is accepted, with 0 and a missing version counting as 1. Because the member name
// matches in any case, the capitalised Version carrying INT64_MAX is rejected too.
TEST_F(LicensesDir, SkipsFilesOutsideTheVersionWindow) {
  write("a.lic", licenseJSON("a", R"(,"version":2)"));
  write("b.lic", licenseJSON("b", R"(,"version":-1)"));
  write("c.lic", licenseJSON("c", R"(,"version":0)"));
  write("d.lic", licenseJSON("d", R"(,"version":1)"));
  write("e.lic", licenseJSON("e"));
  write("f.lic", licenseJSON("f", R"(,"Version":9223372036854775807)"));
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), (Keys{"c", "d", "e"}));

  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  // Too-new and too-old versions log distinct messages, each naming the limit crossed: max_version
  // for too new, min_version for too old.
  EXPECT_EQ(recs[0].level, "WARN");
  EXPECT_EQ(recs[0].msg, "skipping license newer than this server supports");
  EXPECT_EQ(recs[0].keys(), (Keys{"path", "license_version", "max_version"}));
  EXPECT_EQ(recs[0].str("path"), path("a.lic"));
  EXPECT_EQ(recs[0].num("license_version"), 2);
  EXPECT_EQ(recs[0].num("max_version"), 1);

  EXPECT_EQ(recs[1].level, "WARN");
  EXPECT_EQ(recs[1].msg, "skipping license below minimum version");
  EXPECT_EQ(recs[1].keys(), (Keys{"path", "license_version", "min_version"}));
  EXPECT_EQ(recs[1].str("path"), path("b.lic"));
  EXPECT_EQ(recs[1].num("license_version"), -1);
  EXPECT_EQ(recs[1].num("min_version"), 1);

  EXPECT_EQ(recs[2].msg, "skipping license newer than this server supports");
  EXPECT_EQ(recs[2].num("license_version"), INT64_MAX);
}

// Among equal IDs the file earliest in byte order is kept, and later ones are warned about. IDs
// compare exactly, so l1 stays, and two files without an id both carry the empty ID.
TEST_F(LicensesDir, FirstFileWinsADuplicateID) {
  write("a.lic", licenseJSON("L1"));
  write("b.lic", licenseJSON("L1"));
  write("c.lic", licenseJSON("l1"));  // IDs compare exactly
  write("d.lic", R"({"product":"cad"})");
  write("e.lic", R"({"product":"other"})");  // the empty ID is an ID like any other
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), (Keys{"L1", "l1", ""}));
  EXPECT_EQ(r->licenses[0]->Product, "cad");
  EXPECT_EQ(r->licenses[2]->Product, "cad");

  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, "WARN");
  EXPECT_EQ(recs[0].msg, "skipping duplicate license ID");
  EXPECT_EQ(recs[0].keys(), (Keys{"id", "path", "first_seen_in"}));
  EXPECT_EQ(recs[0].str("id"), "L1");
  EXPECT_EQ(recs[0].str("path"), path("b.lic"));
  // first_seen_in holds the bare file name of the kept copy, while path is the full path of the
  // skipped one.
  EXPECT_EQ(recs[0].str("first_seen_in"), "a.lic");
  EXPECT_EQ(recs[1].str("id"), "");
  EXPECT_EQ(recs[1].str("path"), path("e.lic"));
  EXPECT_EQ(recs[1].str("first_seen_in"), "d.lic");
}

// A file skipped for its version or for bad content does not register its ID, so c.lic loads
// without any duplicate warning.
TEST_F(LicensesDir, SkippedFilesClaimNoID) {
  write("a.lic", licenseJSON("L1", R"(,"version":2)"));
  write("b.lic", R"({"id":"L1","seats":"x"})");
  write("c.lic", licenseJSON("L1"));
  auto r = load();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(ids(*r), Keys{"L1"});
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].msg, "skipping license newer than this server supports");
  EXPECT_EQ(recs[1].msg, "skipping invalid license file");
}

// A trailing slash or ./ in the directory argument is cleaned away, so both loads report the same
// path, and lines gathers the warnings of both.
TEST_F(LicensesDir, PathsAreJoinedCleanly) {
  write("a.lic", "oops");
  auto r = load(dir.string() + "/");
  ASSERT_TRUE(r.has_value());
  r = load(dir.string() + "/./");
  ASSERT_TRUE(r.has_value());
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].str("path"), path("a.lic"));
  EXPECT_EQ(recs[1].str("path"), path("a.lic"));
}

// Entries are picked by name, and a link is followed to its target. A dangling link fails at open,
// and a link to a directory opens but fails at read, unlike a real directory, which is passed over
// silently.
TEST_F(LicensesDir, LinksAreReadThroughAndSkippedWhenUnreadable) {
  write("target.json", licenseJSON("via-link"));
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "target.json", dir / "a.lic");
  fs::create_symlink(dir / "gone.json", dir / "b.lic");
  fs::create_symlink(dir / "sub", dir / "c.lic");  // a link is not a directory entry
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), Keys{"via-link"});
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].msg, "skipping invalid license file");
  EXPECT_EQ(recs[0].str("path"), path("b.lic"));
  EXPECT_EQ(recs[0].str("error"), "open " + path("b.lic") + ": no such file or directory");
  EXPECT_EQ(recs[1].str("path"), path("c.lic"));
  EXPECT_EQ(recs[1].str("error"), "read " + path("c.lic") + ": is a directory");
}

TEST_F(LicensesDir, UnreadableLicenseFileIsSkipped) {
  // A process running as root ignores permission bits, so the case cannot be set up that way.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("a.lic", licenseJSON("a"));
  write("b.lic", licenseJSON("b"));
  // With no permission bits set, opening the file fails and only that file is skipped.
  fs::permissions(dir / "a.lic", fs::perms::none);
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), Keys{"b"});
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "skipping invalid license file");
  EXPECT_EQ(recs[0].str("error"), "open " + path("a.lic") + ": permission denied");
}

TEST_F(LicensesDir, FileThatCannotBeReadIsSkippedWhoeverRuns) {
  write("a.lic", licenseJSON("a"));
  write("b.lic", licenseJSON("b"));
  // The fault file system fails the read step for a.lic alone with a permission error, giving the
  // same skip whoever runs the test. The expected wording is built through systemWords rather than
  // written as a literal.
  files.FailStep(base::FaultFileSystem::Op::kRead, base::ErrPermission, path("a.lic"));
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), Keys{"b"});
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, "WARN");
  EXPECT_EQ(recs[0].msg, "skipping invalid license file");
  EXPECT_EQ(recs[0].str("path"), path("a.lic"));
  EXPECT_EQ(recs[0].str("error"),
            "open " + path("a.lic") + ": " + storetest::systemWords(base::ErrPermission));
}

#ifndef _WIN32
// A blocking open of a FIFO for reading waits for a writer, so a pipe has to be recognised before
// it is read; otherwise this test would hang. A link to the pipe is treated the same way.
TEST_F(LicensesDir, PipesAndOtherNonRegularFilesAreSkippedWithoutWaiting) {
  write("a.lic", licenseJSON("a"));
  ASSERT_EQ(::mkfifo(path("b.lic").c_str(), 0644), 0);
  fs::create_symlink(dir / "b.lic", dir / "c.lic");  // a link to the pipe as well
  write("d.lic", licenseJSON("d"));
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids(*r), (Keys{"a", "d"}));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "b.lic" : "c.lic";
    EXPECT_EQ(recs[i].level, "WARN");
    EXPECT_EQ(recs[i].msg, "skipping invalid license file");
    EXPECT_EQ(recs[i].str("path"), path(name));
    // The error names the read step and says the file is not regular, for the pipe and for the
    // link to it alike.
    EXPECT_EQ(recs[i].str("error"), "read " + path(name) + ": not a regular file");
  }
}
#endif

// A failure of the directory itself fails the whole load instead of being logged as a warning. A
// missing directory fails at open and logs nothing.
TEST_F(LicensesDir, MissingDirectoryFailsWithListingError) {
  auto missing = (dir / "nope").string();
  auto r = load(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(lines.empty());

  write("file", "x");
  r = load(path("file"));
  ASSERT_FALSE(r.has_value());
  // A regular file given as the directory opens, but fails once its entries are listed.
  EXPECT_EQ(r.error().text(), "readdirent " + path("file") + ": not a directory");
}
