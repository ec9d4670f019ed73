// Path helpers of the serve command: cleaning, symbolic-link resolution that keeps a
// relative path relative, and the port part of a listen address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/serve_paths.hpp"
#include "store_fixtures.hpp"

namespace fs = std::filesystem;

TEST(ServePaths, CleanPath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./licenses", "licenses"},
      {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."},
      {"../../x/../y", "../../y"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//a/b/..", "/a"},
      {"a/b/../../..", ".."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(cli::joinPath(".", ".calvorent-lock"), ".calvorent-lock");
  EXPECT_EQ(cli::joinPath("/srv/lic/", ".leases"), "/srv/lic/.leases");
}

TEST(ServePaths, PortOfAddress) {
  EXPECT_EQ(cli::portOf(":8848"), "8848");
  EXPECT_EQ(cli::portOf("127.0.0.1:8848"), "8848");
  EXPECT_EQ(cli::portOf("[::1]:8848"), "8848");
  EXPECT_EQ(cli::portOf("8848"), "8848");
  EXPECT_EQ(cli::portOf("host:"), "");
}

class EvalSymlinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Relative paths are resolved against the working directory.
    old = fs::current_path();
    fs::current_path(dir.path());
    fs::create_directories("data/real");
    fs::create_directories("other");
  }
  void TearDown() override { fs::current_path(old); }

  storetest::TempDir dir;
  fs::path old;
};

TEST_F(EvalSymlinks, RelativeStaysRelativeAndAbsoluteLinksLeadOut) {
  fs::create_symlink("data/real", "lic");          // relative target
  fs::create_symlink("../data/real", "other/up");  // relative with ".."
  fs::create_symlink("lic", "chain");              // link to a link
  const std::string abs = fs::canonical("data/real").string();
  fs::create_symlink(abs, "abs");  // absolute target

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"data/real", "data/real"},
      {"./lic", "data/real"},
      {"lic/", "data/real"},
      {"other/up", "data/real"},
      {"chain", "data/real"},
      {"other/../lic", "data/real"},
      {"abs", abs},
      {".", "."},
      {"./data/./real/..", "data"},
      {dir.path() + "/lic", abs},
  };
  for (const auto& c : cases) {
    auto got = cli::evalSymlinks(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(EvalSymlinks, FailuresNameTheProblem) {
  fs::create_symlink("nowhere", "dangling");
  storetest::writeAll("plain", "x");
  auto missing = cli::evalSymlinks("dangling");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nowhere"), std::string::npos);
  auto notDir = cli::evalSymlinks("plain/sub");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "not a directory");
  fs::create_symlink("loop2", "loop1");
  fs::create_symlink("loop1", "loop2");
  EXPECT_FALSE(cli::evalSymlinks("loop1"));
}

#ifdef _WIN32
// A drive's root is a volume, not a folder entry: it stays rooted when cleaned and is
// never looked up as a possible link (a bare "Z:" names the drive's current folder).
TEST(ServePaths, DriveRootsStayRooted) {
  EXPECT_EQ(cli::cleanPath("C:\\a\\..\\.."), "C:\\");
  EXPECT_EQ(cli::cleanPath("c:/x/./y/"), "c:\\x\\y");
  EXPECT_EQ(cli::cleanPath("C:x\\..\\y"), "C:y");
  EXPECT_EQ(cli::joinPath("Z:\\", ".leases"), "Z:\\.leases");
  auto root = cli::evalSymlinks("Z:\\");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, "Z:\\");
  auto windows = cli::evalSymlinks("C:\\windows\\system32\\..");
  ASSERT_TRUE(windows) << windows.error().text();
  EXPECT_EQ(*windows, "C:\\windows");
}
#endif
