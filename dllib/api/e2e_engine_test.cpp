// Whole jobs through the engine downloader, with the fake engine on a loopback port of its own.
// The update manifest is missing, so the update ends at once and the library connects to
// whatever engine listens on the engine port: here the test's fake engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/e2e_fixture.h"
#include "testing/fake_engine/fake_engine.h"

namespace {

using dlapitest::Event;
using dlapitest::LibraryFixture;
using trxtest::FakeEngine;
using trxtest::HttpReply;

class LibraryEngineJobTest : public LibraryFixture {
 protected:
  void AdjustBuiltIns(CBuiltInValues& values) override {
    values.enginePort = engine_.Listen();
    engineServer_.SetDefault([](const trxtest::HttpRequestSeen&) { return HttpReply::Status(404, "Not Found", ""); });
  }

  std::vector<Event> JobEvents(DlJob job) const {
    std::vector<Event> out;
    for (const Event& e : window_.events()) {
      if (e.value == job) out.push_back(e);
    }
    return out;
  }

  FakeEngine engine_;
  std::string folder_ = dlapitest::DataHome() + "engine-job/";
};

TEST_F(LibraryEngineJobTest, JobRunsThroughTheEngineFromOrderToCompletion) {
  engine_.ScriptAcceptAndFinish(700);
  Start();
  ASSERT_EQ(DlSetEngineTag("frostgleam"), DL_RESULT_OK);
  DlJob job = DL_NO_JOB;
  ASSERT_EQ(DlCreateJob(&job, "", "frostgleam"), DL_RESULT_OK);
  ASSERT_EQ(DlSetJobEngineFlag(job), DL_RESULT_OK);
  ASSERT_EQ(DlAddJobFile(job, "http://127.0.0.1/game/a.bin", folder_.c_str(), "", 1000, 0, 1), DL_RESULT_OK);
  ASSERT_EQ(DlAddJobFile(job, "http://127.0.0.1/game/b.bin", folder_.c_str(), "", 3000, 0, 1), DL_RESULT_OK);
  // The engine may not be connected yet: the job waits in the engine downloader until it is.
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  EXPECT_EQ(DlStartJob(job, 1), DL_RESULT_NETWORK_LOST);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_COMPLETE));

  // What the engine was told: the tag first, then the job and both files.
  auto tags = engine_.server().FramesOf(FakeEngine::kCategory, 12);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(FakeEngine::DecodeTag(tags[0].payload), "frostgleam");
  auto orders = engine_.JobOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].job_name, "frostgleam");
  ASSERT_EQ(orders[0].files.size(), 2u);
  EXPECT_EQ(orders[0].files[0].name, "a.bin");
  EXPECT_EQ(orders[0].files[1].size, 3000);
  EXPECT_FALSE(engine_.server().FramesOf(FakeEngine::kCategory, 17).empty());  // the job id

  // What the application saw: size, files done, a last progress and completion, in this order
  // (ticks of the job timer may add progress on a slow machine).
  std::vector<uint32_t> all, others;
  for (const Event& e : JobEvents(job)) {
    all.push_back(e.code);
    if (e.code != DL_EVENT_JOB_PROGRESS) others.push_back(e.code);
  }
  EXPECT_EQ(others, (std::vector<uint32_t>{DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE,
                                           DL_EVENT_JOB_COMPLETE}));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], DL_EVENT_JOB_PROGRESS);
  std::vector<uint32_t> codes = window_.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), DL_EVENT_ENGINE_READY), codes.end());

  DlJobSizeInfo size{};
  ASSERT_EQ(DlGetJobSizeInfo(job, &size), DL_RESULT_OK);
  EXPECT_EQ(size.fileCount, 2u);
  EXPECT_EQ(size.totalBytes, 4000u);
  DlFileDoneRecord done{};
  ASSERT_EQ(DlGetJobFileDone(job, &done), DL_RESULT_OK);
  EXPECT_EQ(done.filesDone, 1u);
  EXPECT_EQ(std::string(done.text), "http://127.0.0.1/game/a.bin," + folder_ + "a.bin");
  ASSERT_EQ(DlGetJobFileDone(job, &done), DL_RESULT_OK);
  EXPECT_EQ(done.filesDone, 2u);
  DlJobProgress progress{};
  ASSERT_EQ(DlGetJobProgress(job, &progress), DL_RESULT_OK);
  EXPECT_EQ(progress.totalBytes, 4000u);
  EXPECT_EQ(progress.doneBytes, 2000u);
  DlJobResult result{};
  ASSERT_EQ(DlGetJobResult(job, &result), DL_RESULT_OK);
  EXPECT_EQ(result.fileCount, 2u);
  EXPECT_EQ(result.value1, 2u);
  EXPECT_EQ(result.value2, 0u);
  // The record is handed out once.
  DlJobResult again{9, 9, 9};
  EXPECT_EQ(DlGetJobResult(job, &again), DL_RESULT_OK);
  EXPECT_EQ(again.fileCount, 9u);
  uint64_t needed = 1;
  EXPECT_EQ(DlGetJobBytesNeeded(job, &needed), DL_RESULT_OK);
  EXPECT_EQ(needed, 2000u);

  // A finished job is held by no downloader any more.
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_FAILED);
  EXPECT_EQ(DlDeleteJob(job), DL_RESULT_OK);
  EXPECT_EQ(DlGetJobProgress(job, &progress), DL_RESULT_FAILED);
}

TEST_F(LibraryEngineJobTest, JobTheEngineRefusesFailsWithTheEngineReason) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const trxtest::ReceivedFrame& f) {
    trxtest::EngineJobOrder order;
    FakeEngine::DecodeWholeList(f.payload, &order);
    return std::vector<std::vector<uint8_t>>{FakeEngine::JobRefused(order.job_id, "no room")};
  });
  Start();
  DlJob job = DL_NO_JOB;
  ASSERT_EQ(DlCreateJob(&job, "", "refused"), DL_RESULT_OK);
  ASSERT_EQ(DlAddJobFile(job, "http://127.0.0.1/game/a.bin", folder_.c_str(), "", 1000, 0, 1), DL_RESULT_OK);
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_ERROR));
  uint32_t length = 0;
  ASSERT_EQ(DlGetJobErrorLength(job, &length), DL_RESULT_OK);
  ASSERT_EQ(length, 8u);
  std::string text(length, '\0');
  DlJobError error{DL_RESULT_OK, text.data()};
  ASSERT_EQ(DlGetJobError(job, &error), DL_RESULT_OK);
  EXPECT_EQ(error.code, DL_ERROR_JOB_FAILED);
  EXPECT_STREQ(text.c_str(), "no room");
  // Refused jobs are not moved elsewhere: nobody holds it, and it can be deleted.
  EXPECT_EQ(DlStopJob(job, 0), DL_RESULT_FAILED);
  EXPECT_EQ(DlDeleteJob(job), DL_RESULT_OK);
}

// The engine ends every job with a failed file, so each moves alone to plain HTTP while the engine
// stays the active downloader. Starting such a job again must find it held (515), never put it into
// the engine as well: deleting it afterwards would leave the other downloader a freed job.
TEST_F(LibraryEngineJobTest, JobTheEngineGaveUpIsHeldOnceAndCanBeDeletedWhilePlainHttpFetchesIt) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const trxtest::ReceivedFrame& f) {
    trxtest::EngineJobOrder order;
    FakeEngine::DecodeWholeList(f.payload, &order);
    const uint32_t handle = order.job_id + 100;
    return std::vector<std::vector<uint8_t>>{FakeEngine::JobAccepted(order.job_id, handle, 1, 1000),
                                             FakeEngine::JobFinished(order.job_id, handle, 0, 1)};
  });
  // Plain HTTP asks and never gets an answer: the jobs stay in its hands.
  server_.SetDefault([](const trxtest::HttpRequestSeen&) { return HttpReply::Stall(); });
  Start();
  auto newJob = [&](const char* name) {
    DlJob job = DL_NO_JOB;
    EXPECT_EQ(DlCreateJob(&job, "", name), DL_RESULT_OK);
    const std::string url = server_.Url(std::string("/game/") + name + ".bin");
    EXPECT_EQ(DlAddJobFile(job, url.c_str(), folder_.c_str(), "", 1000, 0, 1), DL_RESULT_OK);
    EXPECT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
    return job;
  };
  DlJob moved = newJob("moved");
  DlJob other = newJob("other");
  ASSERT_TRUE(window_.PumpUntil([&] { return server_.requests().size() == 2; }));

  EXPECT_EQ(DlStartJob(moved, 1), DL_RESULT_NETWORK_LOST);
  EXPECT_EQ(engine_.JobOrders().size(), 2u);  // the engine was not given it again
  EXPECT_EQ(DlDeleteJob(moved), DL_RESULT_OK);
  EXPECT_EQ(DlStopJob(moved, 0), DL_RESULT_FAILED);

  // The plain downloader's next tick walks its jobs: the network it finds lost reaches the job it
  // still holds, and only that one.
  online_ = false;
  ASSERT_TRUE(window_.PumpUntil([&] {
    return std::count(window_.events().begin(), window_.events().end(), Event{DL_EVENT_JOB_ERROR, other, 0}) >= 2;
  }));
  EXPECT_EQ(DlStopJob(other, 0), DL_RESULT_OK);
}

TEST_F(LibraryEngineJobTest, ResumeQuestionOfTheEngineIsAnsweredThroughTheLibrary) {
  // The engine accepts the job, then asks whether partly present files are to be resumed.
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const trxtest::ReceivedFrame& f) {
    trxtest::EngineJobOrder order;
    FakeEngine::DecodeWholeList(f.payload, &order);
    return std::vector<std::vector<uint8_t>>{FakeEngine::JobAccepted(order.job_id, 77, 1, 1000),
                                             FakeEngine::ResumeQuestion(order.job_id)};
  });
  Start();
  DlJob job = DL_NO_JOB;
  ASSERT_EQ(DlCreateJob(&job, "", "resume"), DL_RESULT_OK);
  ASSERT_EQ(DlAddJobFile(job, "http://127.0.0.1/game/a.bin", folder_.c_str(), "", 1000, 0, 1), DL_RESULT_OK);
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_RESUME_QUERY));
  EXPECT_EQ(JobEvents(job).back(), (Event{DL_EVENT_RESUME_QUERY, job, 0}));

  ASSERT_EQ(DlAnswerResume(job, 1, 1), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([&] { return !engine_.server().FramesOf(FakeEngine::kCategory, 18).empty(); }));
  const auto answer = engine_.server().FramesOf(FakeEngine::kCategory, 18)[0].payload;
  ASSERT_GE(answer.size(), 10u);
  EXPECT_EQ(answer[0], 77);  // the engine's handle of the job comes first
  EXPECT_EQ(answer[8], 1);   // resume
  EXPECT_EQ(answer[9], 1);   // for every file

  // Stopping tells the engine; afterwards the job is nobody's and answers go nowhere.
  ASSERT_EQ(DlStopJob(job, 0), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([&] { return !engine_.server().FramesOf(FakeEngine::kCategory, 3).empty(); }));
  EXPECT_EQ(DlAnswerResume(job, 0, 0), DL_RESULT_NETWORK_RESTORED);
}

}  // namespace
