// Lines written from several threads at once stay whole: one write() per line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/service_log.h"
#include "core/test_data_home.h"

namespace {

// Points XDG_DATA_HOME at a temporary folder before any test runs, so the log is private to this
// run.
const ::testing::Environment* const g_dataHome = ::testing::AddGlobalTestEnvironment(new TestDataHome);

TEST(ServiceLogThreadsTest, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  ResetServiceLog();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogFormat("[HiveFetchLib] %d %s", t, payload.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();

  char path[4096];
  GetServiceLogPath(path, sizeof path);
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // getline splits at '\n', so each whole line keeps its '\r'.
    ASSERT_EQ(line.back(), '\r');
    size_t at = line.find("] [HiveFetchLib] ");
    // 25 is the '[' plus the 24-character time text.
    ASSERT_EQ(at, 25u) << line;
    // "] [HiveFetchLib] " is 17 characters, so the thread digit follows it and the payload starts
    // after one space.
    int t = line[at + 17] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(at + 19), std::string(300, static_cast<char>('a' + t)) + "\r");
  }
  // A line split by another thread's write would change this count.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
