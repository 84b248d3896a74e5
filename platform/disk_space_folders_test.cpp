/*
 * Tests for the folder helpers and FreeBytesOfPath. Each test runs in a fresh scratch folder under
 * /tmp, with HOME and XDG_CONFIG_HOME pointed into it, so results depend only on files the test
 * writes. SetUp saves both variables and TearDown restores them, then deletes only the names the
 * tests create. The home folder itself is never made, because XdgUserDir only joins strings with
 * it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "platform/disk_space.h"
#include "platform/folders.h"

namespace platform {
namespace {

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/trx-folders-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    // An unset variable is saved as the empty string.
    saved_home_ = getenv("HOME") ? getenv("HOME") : "";
    saved_config_ = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    // Only the config folder is created, so that user-dirs.dirs can be written into it.
    mkdir((dir_ + "/config").c_str(), 0700);
  }
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    if (saved_config_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    }
    // Only our own scratch folder, removed without a shell.
    unlink((dir_ + "/config/user-dirs.dirs").c_str());
    // rmdir works only on empty folders, so the file inside must be unlinked first; rmdir of dir_
    // fails if a test left anything else behind.
    rmdir((dir_ + "/config").c_str());
    unlink((dir_ + "/file").c_str());
    unlink((dir_ + "/link").c_str());
    rmdir((dir_ + "/made").c_str());
    rmdir(dir_.c_str());
  }
  void WriteUserDirs(const std::string& text) {
    std::ofstream(dir_ + "/config/user-dirs.dirs") << text;
  }

  std::string dir_, saved_home_, saved_config_;
};

// The file is deleted before each row, so no row sees the previous row's lines. The rows are: no
// file gives the fallback; a final slash is dropped; an absolute value is taken as is; the later
// of two lines wins; unquoted and relative values are skipped, leaving the fallback; a backslash
// keeps the character after it, here a quote.
TEST_F(FoldersTest, UserDirFollowsUserDirsFile) {
  struct Case {
    const char* file;
    std::string expected;
  } cases[] = {
      {nullptr, dir_ + "/home/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Stuff/\"\n", dir_ + "/home/Stuff"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", dir_ + "/home/b"},
      {"XDG_DOWNLOAD_DIR=relative\nXDG_DOWNLOAD_DIR=\"rel/x\"\n", dir_ + "/home/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Sp\\\"q\"\n", dir_ + "/home/Sp\"q"},
  };
  for (const Case& c : cases) {
    unlink((dir_ + "/config/user-dirs.dirs").c_str());
    if (c.file) WriteUserDirs(c.file);
    EXPECT_EQ(XdgUserDir("DOWNLOAD", "Downloads"), c.expected) << (c.file ? c.file : "(no file)");
  }
}

// The test folder is resolved first because its own path may pass through links; the ./link path
// must then resolve to that folder plus /file.
TEST_F(FoldersTest, RealPathResolvesLinksAndRefusesMissingPaths) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()), 0);
  std::optional<std::string> real_dir = RealPath(dir_);
  ASSERT_TRUE(real_dir);
  EXPECT_EQ(RealPath(dir_ + "/./link"), *real_dir + "/file");
  EXPECT_EQ(RealPath(dir_ + "/missing"), std::nullopt);
  EXPECT_EQ(RealPath(""), std::nullopt);
  // IsRegularFile follows the link to the file it names.
  EXPECT_TRUE(IsRegularFile(dir_ + "/link"));
  EXPECT_FALSE(IsRegularFile(dir_));
  EXPECT_TRUE(PathExists(dir_ + "/file"));
  EXPECT_FALSE(PathExists(dir_ + "/missing"));
}

TEST_F(FoldersTest, EnsureFolderMakesOneLevelOnly) {
  EXPECT_TRUE(EnsureFolder(dir_ + "/made"));
  // The second call finds the folder and succeeds without calling mkdir.
  EXPECT_TRUE(EnsureFolder(dir_ + "/made"));  // already there
  // mkdir makes a single level, so a path under the missing "no" fails.
  EXPECT_FALSE(EnsureFolder(dir_ + "/no/parent"));
  EXPECT_FALSE(EnsureFolder(""));
}

TEST_F(FoldersTest, CanCreateFilesInOnlyAnExistingFolder) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    const char* name;
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {.name = "writable folder", .path = dir_, .expected = true},
      {.name = "with a final slash", .path = dir_ + "/", .expected = true},
      {.name = "missing folder", .path = dir_ + "/missing", .expected = false},
      {.name = "a file", .path = dir_ + "/file", .expected = false},
      {.name = "empty path", .path = "", .expected = false},
  };
  // A final slash still names the folder. A regular file fails the S_ISDIR check even though it is
  // writable.
  for (const Case& c : cases) EXPECT_EQ(CanCreateFilesIn(c.path), c.expected) << c.name;
}

// The rows trace the upward walk. Final slashes are dropped and the last component removed until
// stat finds a folder. A file, or a path through one, climbs to its folder. A relative name with
// no slash ends at ".".
TEST_F(FoldersTest, NearestExistingFolderIsThePathOrItsClosestFolderAbove) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {.name = "a folder", .path = dir_, .expected = dir_},
      {.name = "missing folders below one", .path = dir_ + "/not/yet/made/", .expected = dir_},
      {.name = "a file", .path = dir_ + "/file", .expected = dir_},
      {.name = "below a file", .path = dir_ + "/file/x", .expected = dir_},
      {.name = "relative and missing", .path = "not-here-at-all", .expected = "."},
      {.name = "empty path", .path = "", .expected = ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestExistingFolder(c.path), c.expected) << c.name;
}

TEST_F(FoldersTest, FreeSpaceUsesNearestExistingAncestor) {
  struct statvfs st {};
  ASSERT_EQ(statvfs(dir_.c_str(), &st), 0);
  // This is the same product that FreeBytesOfPath computes, taken on the folder itself.
  uint64_t expected = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  uint64_t here = FreeBytesOfPath(dir_);
  // This path does not exist, so its free space is read from dir_, its nearest existing folder.
  uint64_t below = FreeBytesOfPath(dir_ + "/not/yet/made/");
  EXPECT_GT(here, 0u);
  // Other processes write meanwhile: allow a small drift, never a different file system.
  EXPECT_NEAR(static_cast<double>(here), static_cast<double>(expected), 64.0 * 1024 * 1024);
  EXPECT_NEAR(static_cast<double>(below), static_cast<double>(here), 64.0 * 1024 * 1024);
  EXPECT_EQ(FreeBytesOfPath(""), 0u);
}

}  // namespace
}  // namespace platform
