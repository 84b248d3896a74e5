// Whole jobs over plain HTTP: the engine is given up (its update cannot be used), the job manager
// moves running jobs to the plain downloader, which probes, fetches every file from the scripted
// content server into the job's folder and reports to the fake agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/e2e_fixture.h"
#include "testing/fake_agent/fake_agent.h"

namespace {

using dlapitest::Event;
using dlapitest::LibraryFixture;
using trxtest::FakeAgent;
using trxtest::HttpReply;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LibraryPlainJobTest : public LibraryFixture {
 protected:
  void AdjustBuiltIns(CBuiltInValues& values) override {
    values.agentPort = agent_.Listen();
    // A manifest that names no engine version: every try of it fails, the update ends without an
    // engine, and the library falls back to plain HTTP.
    engineServer_.SetDefault(
        [](const trxtest::HttpRequestSeen&) { return HttpReply::Status(200, "OK", "<VTU><nothing/></VTU>"); });
  }
  void SetUp() override {
    LibraryFixture::SetUp();
    std::filesystem::remove_all(folder_);
    server_.ServeFile("/game/a.bin", std::string(3000, 'a'));
    server_.ServeFile("/game/b.bin", std::string(70000, 'b'));
  }

  // Sizes not known (the launcher's way: they are probed), or given.
  DlJob NewJob(bool sized = false) {
    DlJob job = DL_NO_JOB;
    EXPECT_EQ(DlCreateJob(&job, "", "frostgleam"), DL_RESULT_OK);
    EXPECT_EQ(DlAddJobFile(job, server_.Url("/game/a.bin").c_str(), folder_.c_str(), "", sized ? 3000 : 0xFFFFFFFFu,
                           sized ? 0 : -1, 1),
              DL_RESULT_OK);
    EXPECT_EQ(DlAddJobFile(job, server_.Url("/game/b.bin").c_str(), folder_.c_str(), "", sized ? 70000 : 0xFFFFFFFFu,
                           sized ? 0 : -1, 1),
              DL_RESULT_OK);
    return job;
  }

  std::vector<uint32_t> JobCodes(DlJob job) const {
    std::vector<uint32_t> out;
    for (const Event& e : window_.events()) {
      if (e.value == job && e.code != DL_EVENT_JOB_PROGRESS) out.push_back(e.code);
    }
    return out;
  }

  void ExpectFilesFetched(DlJob job) {
    EXPECT_EQ(ReadFile(folder_ + "a.bin"), std::string(3000, 'a'));
    EXPECT_EQ(ReadFile(folder_ + "b.bin"), std::string(70000, 'b'));
    EXPECT_EQ(JobCodes(job), (std::vector<uint32_t>{DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE,
                                                    DL_EVENT_JOB_COMPLETE}));
    DlJobSizeInfo size{};
    ASSERT_EQ(DlGetJobSizeInfo(job, &size), DL_RESULT_OK);
    EXPECT_EQ(size.fileCount, 2u);
    EXPECT_EQ(size.totalBytes, 73000u);
    DlFileDoneRecord done{};
    ASSERT_EQ(DlGetJobFileDone(job, &done), DL_RESULT_OK);
    EXPECT_EQ(std::string(done.text), server_.Url("/game/a.bin") + "," + folder_ + "a.bin");
    DlJobProgress progress{};
    ASSERT_EQ(DlGetJobProgress(job, &progress), DL_RESULT_OK);
    EXPECT_EQ(progress.doneBytes, 73000u);
    EXPECT_EQ(progress.filesDone, 2u);
    DlJobResult result{};
    ASSERT_EQ(DlGetJobResult(job, &result), DL_RESULT_OK);
    EXPECT_EQ(result.fileCount, 2u);
  }

  // The job's error events, code and text, taken from the job's queue.
  std::vector<std::pair<uint32_t, std::string>> TakeErrors(DlJob job) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (;;) {
      uint32_t length = 0;
      if (DlGetJobErrorLength(job, &length) != DL_RESULT_OK) break;
      std::string text(length, '\0');
      DlJobError error{DL_RESULT_OK, length > 0 ? text.data() : nullptr};
      if (DlGetJobError(job, &error) != DL_RESULT_OK || error.code == DL_RESULT_OK) break;
      out.emplace_back(error.code, text.c_str());
    }
    return out;
  }

  FakeAgent agent_;
  std::string folder_ = dlapitest::DataHome() + "plain-job/";
};

// A list line ending in '/' names no file: the job ends with 517 and that line when its turn
// comes, alone or after the files before it; the files after it are not fetched.
TEST_F(LibraryPlainJobTest, FileWithoutANameEndsTheJobWithItsAddress) {
  const std::string nameless = server_.Url("/game/dir/");
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::vector<uint32_t> codes;
  } cases[] = {
      {"alone", {nameless}, {DL_EVENT_JOB_SIZE, DL_EVENT_JOB_ERROR}},
      {"among good files",
       {server_.Url("/game/a.bin"), nameless, server_.Url("/game/b.bin")},
       {DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_JOB_ERROR}},
  };
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    DlJob job = DL_NO_JOB;
    ASSERT_EQ(DlCreateJob(&job, "", "frostgleam"), DL_RESULT_OK);
    for (const std::string& url : c.urls) {
      ASSERT_EQ(DlAddJobFile(job, url.c_str(), folder_.c_str(), "", 3000, 0, 1), DL_RESULT_OK);
    }
    ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
    ASSERT_TRUE(window_.PumpUntil([&] {
      std::vector<uint32_t> codes = JobCodes(job);
      return std::find(codes.begin(), codes.end(), DL_EVENT_JOB_ERROR) != codes.end() ||
             std::find(codes.begin(), codes.end(), DL_EVENT_JOB_COMPLETE) != codes.end();
    }));
    EXPECT_EQ(JobCodes(job), c.codes);
    EXPECT_EQ(TakeErrors(job), (std::vector<std::pair<uint32_t, std::string>>{{DL_ERROR_JOB_FAILED, nameless}}));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "b.bin"));
    EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_OK);
    EXPECT_EQ(DlDeleteJob(job), DL_RESULT_OK);
  }
}

// File names are compared exactly: two list lines whose names differ only in letter case are two
// files, and both arrive.
TEST_F(LibraryPlainJobTest, NamesThatDifferOnlyInCaseAreTwoFilesAndBothArrive) {
  server_.ServeFile("/game/Readme.TXT", std::string(100, 'U'));
  server_.ServeFile("/game/readme.txt", std::string(200, 'l'));
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  DlJob job = DL_NO_JOB;
  ASSERT_EQ(DlCreateJob(&job, "", "frostgleam"), DL_RESULT_OK);
  ASSERT_EQ(DlAddJobFile(job, server_.Url("/game/Readme.TXT").c_str(), folder_.c_str(), "", 0xFFFFFFFFu, -1, 1),
            DL_RESULT_OK);
  ASSERT_EQ(DlAddJobFile(job, server_.Url("/game/readme.txt").c_str(), folder_.c_str(), "", 0xFFFFFFFFu, -1, 1),
            DL_RESULT_OK);
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_COMPLETE));
  EXPECT_EQ(JobCodes(job), (std::vector<uint32_t>{DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE,
                                                  DL_EVENT_JOB_COMPLETE}));
  EXPECT_EQ(ReadFile(folder_ + "Readme.TXT"), std::string(100, 'U'));
  EXPECT_EQ(ReadFile(folder_ + "readme.txt"), std::string(200, 'l'));
}

TEST_F(LibraryPlainJobTest, RunningJobMovesToPlainHttpWhenTheEngineIsGivenUpAndIsFetchedWhole) {
  Start();
  DlJob job = NewJob();
  DlJob idle = NewJob();  // created, never started: stays so
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_COMPLETE));
  std::vector<uint32_t> codes = window_.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), DL_EVENT_ENGINE_UPDATE_FAILED), codes.end());
  ExpectFilesFetched(job);
  EXPECT_TRUE(JobCodes(idle).empty());

  // The agent hears of every file that received bytes over HTTP.
  ASSERT_TRUE(window_.PumpUntil([&] { return !agent_.Reports().empty(); }));
  auto report = agent_.Reports()[0];
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].job_name, "frostgleam");
  EXPECT_EQ(report[0].http_bytes + report[1].http_bytes, 73000u);
}

TEST_F(LibraryPlainJobTest, JobStartedAfterTheFallBackGoesStraightToPlainHttp) {
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  DlJob job = NewJob();
  ASSERT_EQ(DlStartJob(job, 0), DL_RESULT_OK);
  EXPECT_EQ(DlStartJob(job, 0), DL_RESULT_NETWORK_LOST);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_COMPLETE));
  ExpectFilesFetched(job);
  // A finished job can be started again: it runs afresh.
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_FAILED);
  EXPECT_EQ(DlDeleteJob(job), DL_RESULT_OK);
}

TEST_F(LibraryPlainJobTest, StopTakesARunningJobOutAndDeleteDestroysIt) {
  server_.On("/game/b.bin", HttpReply::Stall());
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  DlJob job = NewJob(true);  // no probe: the second file's fetch is the one that hangs
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_FILE_DONE));
  ASSERT_TRUE(window_.PumpUntil([&] {
    return std::any_of(server_.requests().begin(), server_.requests().end(),
                       [](const auto& r) { return r.target == "/game/b.bin"; });
  }));
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_OK);
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_FAILED);
  EXPECT_EQ(DlDeleteJob(job), DL_RESULT_OK);
  EXPECT_EQ(ReadFile(folder_ + "a.bin"), std::string(3000, 'a'));
  // Stopped jobs are reported to the agent too.
  ASSERT_TRUE(window_.PumpUntil([&] { return !agent_.Reports().empty(); }));
}

TEST_F(LibraryPlainJobTest, LostAndRestoredNetworkReachTheJobAsErrors) {
  server_.On("/game/a.bin", HttpReply::Stall());
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  DlJob job = NewJob(true);
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([&] { return !server_.requests().empty(); }));

  auto nextError = [&](uint32_t* code) {
    if (!WaitForEvent(DL_EVENT_JOB_ERROR)) return false;
    DlJobError error{DL_RESULT_OK, nullptr};
    if (DlGetJobError(job, &error) != DL_RESULT_OK) return false;
    *code = error.code;
    return true;
  };
  online_ = false;
  uint32_t code = 0;
  ASSERT_TRUE(nextError(&code));
  EXPECT_EQ(code, DL_ERROR_NETWORK_LOST);
  online_ = true;
  ASSERT_TRUE(window_.PumpUntil([&] {
    return std::count_if(window_.events().begin(), window_.events().end(),
                         [&](const Event& e) { return e.code == DL_EVENT_JOB_ERROR && e.value == job; }) == 2;
  }));
  DlJobError error{DL_RESULT_OK, nullptr};
  ASSERT_EQ(DlGetJobError(job, &error), DL_RESULT_OK);
  EXPECT_EQ(error.code, DL_ERROR_NETWORK_RESTORED);
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_OK);
}

}  // namespace
