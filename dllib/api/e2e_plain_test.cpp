// Whole jobs over plain HTTP: the engine is given up (its update cannot be used), the job manager
// moves running jobs to the plain downloader, which probes, fetches every file from the scripted
// content server into the job's folder and reports to the fake agent.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/e2e_fixture.h"
#include "platform/socket.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/wait/bounded_wait.h"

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

// The first write fails half-way (a file-size limit stands in for a full disk): the progress
// record holds what the file took before the error comes, so the bytes still needed, which the
// disk-full question names, are known.
TEST_F(LibraryPlainJobTest, FailedFirstWriteLeavesTheBytesStillNeeded) {
  constexpr rlim_t kFileLimit = 100;
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  DlJob job = NewJob(true);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = kFileLimit;
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  const bool failed = WaitForEvent(DL_EVENT_JOB_ERROR);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failed);
  EXPECT_EQ(TakeErrors(job),
            (std::vector<std::pair<uint32_t, std::string>>{{DL_ERROR_DISK_FULL, server_.Url("/game/a.bin")}}));
  EXPECT_EQ(std::filesystem::file_size(folder_ + "a.bin"), kFileLimit);
  uint64_t needed = 0;
  ASSERT_EQ(DlGetJobBytesNeeded(job, &needed), DL_RESULT_OK);
  EXPECT_EQ(needed, 73000u - kFileLimit);
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_OK);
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

// The library's socket calls, passed to the kernel; what it reads from the agent service is
// counted, so a test knows when a reply has reached the library.
class AgentReadCount final : public platform::SocketApi {
 public:
  explicit AgentReadCount(uint16_t agent_port) : agent_port_(agent_port) {}
  uint64_t bytes_read() const { return read_.load(); }

  platform::SocketHandle Open(int* error) override { return Real().Open(error); }
  int SetLingerReset(platform::SocketHandle s) override { return Real().SetLingerReset(s); }
  int SetBlocking(platform::SocketHandle s, bool blocking) override { return Real().SetBlocking(s, blocking); }
  int Connect(platform::SocketHandle s, uint32_t ip, uint16_t port) override {
    if (port == agent_port_) {
      std::lock_guard<std::mutex> hold(mutex_);
      agent_.insert(s);
    }
    return Real().Connect(s, ip, port);
  }
  int64_t Send(platform::SocketHandle s, const void* data, uint32_t length, int* error) override {
    return Real().Send(s, data, length, error);
  }
  int64_t Receive(platform::SocketHandle s, void* buffer, uint32_t capacity, int* error) override {
    const int64_t n = Real().Receive(s, buffer, capacity, error);
    std::lock_guard<std::mutex> hold(mutex_);
    if (n > 0 && agent_.count(s) > 0) read_ += static_cast<uint64_t>(n);
    return n;
  }
  int Close(platform::SocketHandle s) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      agent_.erase(s);
    }
    return Real().Close(s);
  }
  int AsyncSelect(platform::SocketHandle s, platform::MessageLoop* loop, platform::WindowId window, uint32_t message,
                  uint32_t mask) override {
    return Real().AsyncSelect(s, loop, window, message, mask);
  }

 private:
  static platform::SocketApi& Real() { return platform::SystemSocketApi(); }
  const uint16_t agent_port_;
  std::mutex mutex_;
  std::set<platform::SocketHandle> agent_;
  std::atomic<uint64_t> read_{0};
};

class LibraryAgentReportTest : public LibraryPlainJobTest {
 protected:
  void SetUp() override {
    LibraryPlainJobTest::SetUp();
    reads_.emplace(agent_.server().port());
    scopedApi_.emplace(*reads_);
  }
  ~LibraryAgentReportTest() override {
    // The library's thread makes socket calls until it ends.
    DlFinalize();
    scopedApi_.reset();
  }

  // A job of one file that receives part of its body and then waits: it runs until it is stopped.
  DlJob StartedJob(const std::string& name) {
    constexpr uint32_t kFileBytes = 2u << 20;
    server_.On("/game/" + name, HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileBytes) +
                                               "\r\n\r\n" + std::string(4096, 'x')));
    DlJob job = DL_NO_JOB;
    EXPECT_EQ(DlCreateJob(&job, "", "frostgleam"), DL_RESULT_OK);
    EXPECT_EQ(DlAddJobFile(job, server_.Url("/game/" + name).c_str(), folder_.c_str(), "", kFileBytes, 0, 1),
              DL_RESULT_OK);
    EXPECT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
    return job;
  }
  bool HasBytesOnDisk(const std::string& name) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(folder_ + name, error);
    return !error && size > 0;
  }

  std::optional<AgentReadCount> reads_;
  std::optional<platform::ScopedSocketApi> scopedApi_;
};

// Jobs stopped back to back: the first report's reply reaches the library while the reports sent
// after it wait, unread, at the agent service. Round after round, every stopped job's file is
// named in exactly one report.
TEST_F(LibraryAgentReportTest, JobsStoppedBackToBackAreEachReportedOnce) {
  constexpr int kRounds = 3;
  constexpr int kJobs = 4;
  Start();
  ASSERT_TRUE(WaitForEvent(DL_EVENT_ENGINE_UPDATE_FAILED));
  std::vector<std::string> urls;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<DlJob> jobs;
    std::vector<std::string> names;
    for (int i = 0; i < kJobs; ++i) {
      names.push_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".bin");
      jobs.push_back(StartedJob(names.back()));
      urls.push_back(server_.Url("/game/" + names.back()));
    }
    ASSERT_TRUE(window_.PumpUntil(
        [&] { return std::all_of(names.begin(), names.end(), [&](const auto& n) { return HasBytesOnDisk(n); }); }));
    const int connection = agent_.server().accepted();
    const size_t reports = agent_.Reports().size();
    agent_.SetAnswer(FakeAgent::Answer::kHold);
    ASSERT_EQ(DlStopJob(jobs[0], 0), DL_RESULT_OK);
    ASSERT_TRUE(window_.PumpUntil([&] { return agent_.Reports().size() == reports + 1; }));
    // The connection is up: each of these reports goes out through it within its call.
    for (int i = 1; i < kJobs; ++i) ASSERT_EQ(DlStopJob(jobs[i], 0), DL_RESULT_OK);
    agent_.SetAnswer(FakeAgent::Answer::kReply);
    const uint64_t read_before = reads_->bytes_read();
    ASSERT_EQ(agent_.ReleaseHeld(), 1u);
    ASSERT_TRUE(trxtest::WaitUntil(
        [&] { return reads_->bytes_read() >= read_before + FakeAgent::Reply(1).size(); }, std::chrono::seconds(20),
        "the library to read the first reply"));
    // The library reads and handles a reply within one hold of its lock, which every call takes.
    DlJobProgress progress{};
    ASSERT_EQ(DlGetJobProgress(jobs[0], &progress), DL_RESULT_OK);
    EXPECT_TRUE(window_.PumpUntil(
        [&] { return agent_.Reports().size() == reports + kJobs && agent_.server().PeerClosed(connection); }))
        << agent_.Reports().size() - reports << " of " << kJobs << " jobs reported";
  }
  for (const std::string& url : urls) {
    int named = 0;
    for (const auto& report : agent_.Reports()) {
      named += static_cast<int>(
          std::count_if(report.begin(), report.end(), [&](const auto& line) { return line.urls == url; }));
    }
    EXPECT_EQ(named, 1) << url;
  }
}

}  // namespace
