/*
 * Checks the launcher's helper services: the size and speed texts, the cutters for commas,
 * addresses and job file names, the search for a finished file's local path, the choice of the
 * program to run, and the folder services run against a temporary home. Each table runs every row
 * through one expectation and streams the row's input, so a failing row names itself. The folder
 * tests point HOME and XDG_CONFIG_HOME into a fresh folder in SetUp, and TearDown puts HOME back
 * and removes what the tests made there.
 */
#include "launcher/download_helper.h"

#include "platform/folders.h"
#include "testing/names/long_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace {

// Each unit starts at an exact power of 1024, yet the row below it can already read "1024.00"
// because of two-decimal rounding: 1048575 / 1024 = 1023.999 KB prints as 1024.00 KB. The largest
// count, 2^64 / 2^40 = 2^24, reads 16777216.00 TB.
TEST(FormatSizeTest, StepsOf1024) {
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Bytes"},
      {1, "1 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // below 1024 KB before rounding
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627775, "1024.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842623, "1024.00 TB"},
      // Beyond the TB row the size still reads in TB, and the largest count is never negative.
      {1125899906842624, "1024.00 TB"},
      {std::numeric_limits<uint64_t>::max(), "16777216.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(CDownloadHelper::FormatSize(c.bytes), c.text) << c.bytes;
}

// The last row is 2^50, which would be 1024 TB/Sec; it is taken as absurd and reads "0 Bytes/Sec",
// unlike FormatSize, which keeps reading sizes beyond TB in TB.
TEST(FormatSpeedTest, StepsOf1024AndNothingBelowZero) {
  struct {
    int64_t speed;
    const char* text;
  } cases[] = {
      {0, "0 Bytes/Sec"},
      {-1, "0 Bytes/Sec"},
      {std::numeric_limits<int64_t>::min(), "0 Bytes/Sec"},
      {1023, "1023 Bytes/Sec"},
      {1024, "1.00 KB/Sec"},
      {1536, "1.50 KB/Sec"},
      {2048, "2.00 KB/Sec"},
      {1048576, "1.00 MB/Sec"},
      {1073741824, "1.00 GB/Sec"},
      {1099511627776, "1.00 TB/Sec"},
      {1125899906842624, "0 Bytes/Sec"},
  };
  for (const auto& c : cases) EXPECT_EQ(CDownloadHelper::FormatSpeed(c.speed), c.text) << c.speed;
}

// The two cutters differ on text without their separator: without a comma the whole text comes
// back, but without a '/' the file name is "". With '|'-joined alternatives the name is the last
// alternative's, because the last '/' lies in it, and a final '/' leaves nothing.
TEST(TextCuttersTest, AfterFirstCommaAndFileName) {
  EXPECT_EQ(CDownloadHelper::TextAfterFirstComma("a,b,c"), "b,c");
  EXPECT_EQ(CDownloadHelper::TextAfterFirstComma("abc"), "abc");
  EXPECT_EQ(CDownloadHelper::TextAfterFirstComma(""), "");
  EXPECT_EQ(CDownloadHelper::TextAfterFirstComma(nullptr), "");
  EXPECT_EQ(CDownloadHelper::FileNameFromUrl("http://h/x/setup.exe"), "setup.exe");
  EXPECT_EQ(CDownloadHelper::FileNameFromUrl("setup.exe"), "");
  EXPECT_EQ(CDownloadHelper::FileNameFromUrl("http://h/a|http://h/b/two.zip"), "two.zip");
  EXPECT_EQ(CDownloadHelper::FileNameFromUrl("http://h/dir\\name.bin"), "name.bin");
  EXPECT_EQ(CDownloadHelper::FileNameFromUrl("http://h/dir/"), "");
  EXPECT_EQ(CDownloadHelper::FileNameFromUrl(nullptr), "");
}

// The cut is at the last '/' or '\' whatever comes before it, so a query "?x=/y.pak" yields
// "y.pak". Only "." and ".." are refused, "..." is a name. Names over 255 bytes are cut to 255,
// and for multi-byte text to the expected cut between characters.
TEST(TextCuttersTest, JobFileNameIsTheNameTheLibraryWritesTheFileUnder) {
  struct {
    const char* name;
    std::string line;
    std::string file;  // empty: the library has no name for it
  } cases[] = {
      {"address", "http://h/x/data1.pak", "data1.pak"},
      {"alternatives: the last one's", "http://h/a.pak|http://m/b/two.zip", "two.zip"},
      {"backslash", "http://h/dir\\name.bin", "name.bin"},
      {"a query holding a slash", "http://h/x/data2.pak?x=/y.pak", "y.pak"},
      {"three dots are a name", "http://h/x/...", "..."},
      {"dots", "http://h/x/data2.pak?x=/..", ""},
      {"dot", "http://h/x/data2.pak?x=/.", ""},
      {"backslash then dots", "http://h/x\\..", ""},
      {"a folder", "http://h/dir/", ""},
      {"no slash", "data1.pak", ""},
      {"nothing", "", ""},
      // No file name here holds more than 255 bytes: a longer one is cut, between two characters.
      {"longer than a file name holds: cut", "http://h/" + std::string(300, 'n'), std::string(255, 'n')},
      {"255 bytes", "http://h/" + std::string(255, 'n'), std::string(255, 'n')},
      {"256 bytes", "http://h/" + std::string(256, 'n'), std::string(255, 'n')},
      {"300 bytes with Hangul", "http://h/x/" + trxtest::kLongHangulName, trxtest::kLongHangulNameCut},
  };
  for (const auto& c : cases) EXPECT_EQ(CDownloadHelper::JobFileName(c.line), c.file) << c.name;
}

// The expected path is the text after the comma that is followed by the folder, so commas inside
// addresses do not matter. In the fourth row two commas are followed by the folder, and the
// expected result is the text after the later one. An empty text or an empty folder yields "".
TEST(TextCuttersTest, LocalPathIsFoundAfterTheFolderEvenWhenAddressesHoldCommas) {
  const std::string folder = "/home/u/Downloads/frostgleam/";
  struct {
    std::string text;
    std::string folder;
    std::string path;
  } cases[] = {
      {"http://h/setup.exe," + folder + "setup.exe", folder, folder + "setup.exe"},
      {"http://h/a,b/setup.exe|http://m/x,y.exe," + folder + "setup.exe", folder, folder + "setup.exe"},
      // The folder given without its final '/'.
      {"http://h/s.exe," + folder + "s.exe", "/home/u/Downloads/frostgleam", folder + "s.exe"},
      // An address that itself names the folder after a comma.
      {"http://h/q?x=," + folder + "y|http://h/s.exe," + folder + "s.exe", folder, folder + "s.exe"},
      // Not a file of the folder: nothing to run.
      {"http://h/s.exe,/elsewhere/s.exe", folder, ""},
      {"", folder, ""},
      {"http://h/s.exe," + folder + "s.exe", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CDownloadHelper::LocalPathOfFinishedFile(c.text, c.folder), c.path) << c.text;
  }
  // The old first-comma rule breaks on the same text.
  EXPECT_NE(CDownloadHelper::TextAfterFirstComma(cases[1].text.c_str()), folder + "setup.exe");
}

// With more than one line only the end of the path counts, in any case: "/d.exe/setup" is refused,
// while ".exe" alone is accepted. With one line any path is accepted, even "", and an empty list
// accepts nothing.
TEST(IsExecutableUrlTest, ExeInAnyCaseOrTheOnlyLine) {
  const std::vector<std::string> two = {"http://h/a.zip", "http://h/Setup.EXE"};
  const std::vector<std::string> one = {"http://h/data.zip"};
  struct {
    const std::vector<std::string>* list;
    const char* path;
    bool expected;
  } cases[] = {
      {&two, "/d/Setup.EXE", true},  {&two, "/d/setup.exe", true}, {&two, "/d/x.ExE", true},
      {&two, "/d/data.zip", false},  {&two, "/d/setup.exe.zip", false}, {&two, "/d.exe/setup", false},
      {&two, "/d/setup", false},     {&two, "", false},            {&two, ".exe", true},
      {&one, "/d/data.zip", true},   {&one, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExecutableUrl(*c.list, c.path), c.expected) << c.path;
  EXPECT_FALSE(IsExecutableUrl({}, "/d/x.zip"));
}

// mkdtemp makes a folder only this user can enter. HOME is pointed there so the default folders
// are derived from it, and XDG_CONFIG_HOME is pointed below it so Qt's user settings, if written,
// land there too.
class FoldersOfTheUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/trx-helper-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
  }
  // Only the known entries are removed, the link before the folders; rmdir fails on a folder that
  // still holds something, and those failures are ignored.
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unlink((dir_ + "/engine-link").c_str());
    rmdir((dir_ + "/engine").c_str());
    rmdir((dir_ + "/new").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, old_home_;
};

TEST_F(FoldersOfTheUserTest, DefaultFolderIsTheDownloadFolderAndTheGameId) {
  EXPECT_EQ(CDownloadHelper::GetDefaultDownloadRoot(), dir_ + "/Downloads/");
  EXPECT_EQ(CDownloadHelper::GetDefaultDownloadFolder("frostgleam"), dir_ + "/Downloads/frostgleam/");
}

// EnsureFolder makes one level and accepts null. The free space of "new/not/yet", which does not
// exist, is still more than 0, because it is read for the file system that would hold the path;
// null gives 0.
TEST_F(FoldersOfTheUserTest, EnsureFolderAndFreeSpace) {
  CDownloadHelper::EnsureFolder((dir_ + "/new").c_str());
  struct stat st {};
  EXPECT_EQ(stat((dir_ + "/new").c_str(), &st), 0);
  CDownloadHelper::EnsureFolder(nullptr);
  EXPECT_GT(CDownloadHelper::GetFreeSpaceOfPath((dir_ + "/new/not/yet").c_str()), 0u);
  EXPECT_EQ(CDownloadHelper::GetFreeSpaceOfPath(nullptr), 0u);
}

// The match is exact and case-sensitive: a final '/' may be left off, but the parent folder, a
// differently cased name, "" and null are all refused.
TEST_F(FoldersOfTheUserTest, EngineFolderIsMatchedExactlyAfterResolvingLinks) {
  CDownloadHelper standard;
  EXPECT_EQ(standard.engineExePath(), "/opt/Tovrel/TRXDownloader/TRXDownloaderEngine.exe");
  EXPECT_TRUE(standard.IsEngineFolder("/opt/Tovrel/TRXDownloader/"));
  EXPECT_TRUE(standard.IsEngineFolder("/opt/Tovrel/TRXDownloader"));
  EXPECT_FALSE(standard.IsEngineFolder("/opt/tovrel/trxdownloader/"));
  EXPECT_FALSE(standard.IsEngineFolder("/opt/Tovrel/"));
  EXPECT_FALSE(standard.IsEngineFolder(""));
  EXPECT_FALSE(standard.IsEngineFolder(nullptr));

  ASSERT_EQ(mkdir((dir_ + "/engine").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/engine").c_str(), (dir_ + "/engine-link").c_str()), 0);
  // The helper is given the resolved folder because the temporary folder may itself lie behind a
  // link, while the paths below are compared after resolving; the link and the ".." form then
  // resolve to that same folder.
  std::string real = platform::RealPath(dir_ + "/engine").value();
  CDownloadHelper here(real + "/TRXDownloaderEngine.exe");
  EXPECT_TRUE(here.IsEngineFolder((dir_ + "/engine-link/").c_str()));
  EXPECT_TRUE(here.IsEngineFolder((dir_ + "/engine/../engine").c_str()));
  EXPECT_FALSE(here.IsEngineFolder(dir_.c_str()));
}

}  // namespace
