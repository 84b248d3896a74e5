// The launcher's view of the library: only libdllib.so and dllib.h. Events reach a window of the
// test thread through the one window registry of the shared platform library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/message_loop.h"
#include "testing/archives/temp_dir.h"

#include "dllib.h"

namespace {

trxtest::TempDir& DataHome() {
  static trxtest::TempDir dir;
  return dir;
}

// Before main: the library finds its engine folder (and service log) once. The library here has
// the build's own addresses (its test seam is hidden, as everything but the entry points), so
// its engine update looks up a name that does not exist: keep the resolver's wait short on a
// machine whose name server does not answer.
[[maybe_unused]] const bool g_homeSet = (setenv("XDG_DATA_HOME", DataHome().folder().c_str(), 1),
                                         setenv("RES_OPTIONS", "timeout:1 attempts:1", 1), true);

TEST(SharedLibrary, StartsPostsAnEventToTheApplicationWindowAndStops) {
  platform::MessageLoop loop;
  std::vector<std::pair<uintptr_t, intptr_t>> events;
  platform::WindowId window = loop.CreateWindow([&](const platform::Message& msg) -> intptr_t {
    if (msg.message == WM_DL_EVENT) events.emplace_back(msg.wParam, msg.lParam);
    return 0;
  });
  std::string blocker = DataHome().folder() + "file";
  std::ofstream(blocker) << "x";
  std::string folder = blocker + "/sub/";

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(DlInitialize(window, nullptr, 11), DL_RESULT_OK);
    EXPECT_EQ(DlGetUserValue(), 11u);
    DlJob job = DL_NO_JOB;
    ASSERT_EQ(DlCreateJob(&job, "", "shared"), DL_RESULT_OK);
    EXPECT_NE(job, DL_NO_JOB);
    EXPECT_EQ(DlAddJobFile(job, "http://127.0.0.1/a.bin", folder.c_str(), "", 0xFFFFFFFFu, -1, 1),
              DL_RESULT_PATH_ACCESS);
    EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
    EXPECT_EQ(DlGetUserValue(), 0u);
  }
  loop.RunUntilIdle();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& [code, value] : events) {
    EXPECT_EQ(code, DL_EVENT_DOWNLOAD_PATH_FAILED);
    EXPECT_EQ(static_cast<uint32_t>(value), DL_EVENT_VALUE_NO_JOB);
  }
  loop.DestroyWindow(window);
}

}  // namespace
