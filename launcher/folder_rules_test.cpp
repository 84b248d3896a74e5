/*
 * Tests the folder rules: the length limit with room for the longest file name, and the refusal of
 * the root, system trees, a link into one, and the engine folder. It also tests
 * ComputeProgressFill, the strip width and height a progress bar draws for a position.
 */
#include "launcher/folder_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/download_helper.h"
#include "launcher/progress_fill.h"

namespace {

TEST(FolderRulesTest, LengthLeavesRoomForTheLongestFileName) {
  // The second name is 36 + 4 = 40 bytes, above the 32-byte floor.
  const std::vector<std::string> forty = {"http://h/a.zip", "http://h/" + std::string(36, 'n') + ".zip"};
  const std::vector<std::string> short_names = {"http://h/a.zip"};
  CDownloadHelper helper;
  struct {
    const std::vector<std::string>* list;
    size_t length;
    FolderVerdict verdict;
  } cases[] = {
      {&forty, 210, FolderVerdict::kTooLong},  // 210 + 1 + 40 = 251
      {&forty, 209, FolderVerdict::kAccepted},
      {&short_names, 218, FolderVerdict::kTooLong},  // names count at least 32
      {&short_names, 217, FolderVerdict::kAccepted},
  };
  for (const auto& c : cases) {
    // "/home/" is 6 bytes, so the folder has exactly c.length bytes.
    std::string folder = "/home/" + std::string(c.length - 6, 'f');
    ASSERT_EQ(folder.size(), c.length);
    EXPECT_EQ(CheckChosenFolder(&folder, *c.list, helper), c.verdict) << c.length;
    if (c.verdict == FolderVerdict::kAccepted) {
      EXPECT_EQ(folder.back(), '/');
    }
  }
  // An empty list still reserves the 32-byte floor.
  EXPECT_EQ(LongestFileNameLength({}), 32);
  EXPECT_EQ(LongestFileNameLength(forty), 40);
  // A name is written cut to what a file name holds: no more of it needs room.
  EXPECT_EQ(LongestFileNameLength({"http://h/a.zip", "http://h/" + std::string(300, 'n')}), 255);
}

TEST(FolderRulesTest, RootSystemTreesAndEngineFolderAreRefused) {
  // mkdtemp gives a fresh folder that must be accepted, and the link is placed inside it.
  char templ[] = "/tmp/trx-rules-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string sneaky = dir + "/to-etc";
  // The link path itself lies outside any system tree; it is refused only because IsSystemFolder
  // resolves it to /etc.
  ASSERT_EQ(symlink("/etc", sneaky.c_str()), 0);
  CDownloadHelper helper;
  struct {
    std::string folder;
    FolderVerdict verdict;
  } cases[] = {
      {"/", FolderVerdict::kRefused},
      {"//", FolderVerdict::kRefused},
      {"/usr", FolderVerdict::kRefused},
      {"/usr/local/games", FolderVerdict::kRefused},
      {"/etc/", FolderVerdict::kRefused},
      {"/bin", FolderVerdict::kRefused},
      {"/sbin", FolderVerdict::kRefused},
      {"/lib", FolderVerdict::kRefused},
      {"/lib64/x", FolderVerdict::kRefused},
      {"/boot", FolderVerdict::kRefused},
      {"/dev/shm", FolderVerdict::kRefused},
      {"/proc", FolderVerdict::kRefused},
      {"/sys", FolderVerdict::kRefused},
      {sneaky, FolderVerdict::kRefused},  // a link into a system tree
      {"/opt/Tovrel/TRXDownloader", FolderVerdict::kRefused},
      {"/opt/Tovrel/TRXDownloader/", FolderVerdict::kRefused},
      {"/opt/Tovrel", FolderVerdict::kAccepted},
      {"/usrdata/games", FolderVerdict::kAccepted},
      {"/home/u/Games", FolderVerdict::kAccepted},
      {dir, FolderVerdict::kAccepted},
  };
  for (const auto& c : cases) {
    std::string folder = c.folder;
    EXPECT_EQ(CheckChosenFolder(&folder, {"http://h/a.zip"}, helper), c.verdict) << c.folder;
  }
  // The link is removed before the folder, because rmdir only removes empty folders.
  unlink(sneaky.c_str());
  rmdir(dir.c_str());
}

// With width 282, a full bar is 280 wide. For example, position 45 of 100 gives 280 × 0.45 = 126,
// and position 1 gives 2.8, cut to 2. A height of 10 gives a strip of 7, while too small a width
// or height gives 0.
TEST(ProgressFillTest, WidthInSinglePrecision) {
  struct {
    int width, height, lower, upper, position;
    int fill, strip;
  } cases[] = {
      {282, 10, 0, 100, 0, 0, 0},     {282, 10, 0, 100, 1, 2, 7},     {282, 10, 0, 100, 45, 126, 7},
      {282, 10, 0, 100, 50, 140, 7},  {282, 10, 0, 100, 85, 238, 7},  {282, 10, 0, 100, 99, 277, 7},
      {282, 10, 0, 100, 100, 280, 7}, {102, 12, 0, 100, 33, 33, 9},   {282, 10, 0, 200, 100, 140, 7},
      {282, 10, -50, 50, 0, 140, 7},  // the lower bound counts by its magnitude
      {2, 10, 0, 100, 100, 0, 0},     {282, 2, 0, 100, 100, 0, 0},
  };
  for (const auto& c : cases) {
    // The range is passed as a magnitude, so a reversed or negative span still has a positive
    // size.
    int range = std::abs(c.upper - c.lower);
    // The final false means no background image, as the later check with true shows by its
    // different height.
    ProgressFill f = ComputeProgressFill(c.width, c.height, c.lower, range, c.position, false);
    EXPECT_EQ(f.width, c.fill) << c.width << " " << c.position;
    EXPECT_EQ(f.height, c.strip) << c.width << " " << c.position;
  }
  // A percentage above 100 caps the strip one pixel short of the inner width.
  EXPECT_EQ(ComputeProgressFill(282, 10, 0, 100, 150, false).width, 279);
  // With a background image the strip takes the full inner height.
  EXPECT_EQ(ComputeProgressFill(282, 10, 0, 100, 50, true).height, 8);
}

}  // namespace
