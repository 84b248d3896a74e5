/*
 * Tests the job downloader base through a fake subclass that records each Begin, Stop and resume
 * answer. The fixture runs a message loop on a fake clock with a real timer manager, so the 1000
 * ms job timer fires only as the test advances time. A probe lets each test switch the network off
 * and on. Events reach an EventRecorder as code, job handle and user value, so handle 2 means
 * Job(1).
 */
#include "core/job_downloader.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/event_recorder.h"
#include "core/job.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/network_state.h"
#include "sync/mutex.h"
#include "timer/timer_manager.h"

namespace {

class FakeDownloader : public CJobDownloader {
 public:
  // beginResult lets a test make Begin, and so AddJob, fail.
  uint32_t Begin(CJob* job) override {
    begun.push_back(job);
    return beginResult;
  }
  void Stop(CJob* job) override { stopped.push_back(job); }
  void OnAnswerResume(CJob* job, uint8_t resume, uint8_t applyToAll) override {
    answers.push_back({job, resume, applyToAll});
  }

  struct Answer {
    CJob* job;
    uint8_t resume;
    uint8_t all;
  };
  uint32_t beginResult = DL_RESULT_OK;
  std::vector<CJob*> begun, stopped;
  std::vector<Answer> answers;
};

// A library thread in miniature: loop, fake clock, global lock and timer manager on the test
// thread, and a network whose state the test sets.
class JobDownloaderTest : public ::testing::Test {
 protected:
  JobDownloaderTest() {
    lock_.CreateInstance(CLSID_cpCMutex);
    manager_ = std::make_unique<cpCTimerManager>(lock_);
    // The downloader's network check reads online_ through this probe.
    platform::SetNetworkStateProbe([this] { return online_; });
    // Job(i) has id i and handle i + 1, and passes user value 0 with each event.
    for (DlJob h = 1; h <= 3; ++h) {
      jobs_.push_back(std::make_unique<CJob>(h - 1, h));
      jobs_.back()->SetNotifyTarget(0, &EventRecorder::Callback, 0);
    }
  }
  ~JobDownloaderTest() override {
    // The downloader goes before the timer manager so its destructor stops its timer while the
    // manager still exists.
    downloader_.reset();
    manager_.reset();
    platform::SetNetworkStateProbe(nullptr);
  }

  CJob* Job(int i) { return jobs_[static_cast<size_t>(i)].get(); }
  void SetDone(CJob* job, uint64_t done) {
    DlJobProgress p = job->GetProgressRecord();
    p.doneBytes = done;
    job->SetProgress(p);
  }
  std::vector<EventRecord> TakeEvents() {
    std::vector<EventRecord> out;
    out.swap(recorder_.events);
    return out;
  }
  // Steps the clock tick by tick (100 ms), pumping after each.
  void Run(uint32_t ms) {
    // A duration that is not a multiple of 100 is rounded up to the next one.
    for (uint32_t t = 0; t < ms; t += 100) {
      clock_.Advance(100);
      loop_.RunUntilIdle();
    }
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
  platform::MessageLoop loop_{&clock_};
  tvSmartPtr lock_;
  std::unique_ptr<cpCTimerManager> manager_;
  bool online_ = true;
  EventRecorder recorder_;
  std::vector<std::unique_ptr<CJob>> jobs_;
  std::unique_ptr<FakeDownloader> downloader_ = std::make_unique<FakeDownloader>();
};

TEST_F(JobDownloaderTest, AddAndRemoveRunTheTimerWhileJobsAreHeld) {
  FakeDownloader& d = *downloader_;
  EXPECT_FALSE(d.HasJobTimer());
  // Begin fails, yet the job stays held and running and the timer starts, which is why the next
  // AddJob of the same job is a duplicate.
  d.beginResult = DL_RESULT_FAILED;
  EXPECT_EQ(d.AddJob(Job(0)), DL_RESULT_FAILED);  // Begin's result
  d.beginResult = DL_RESULT_OK;
  EXPECT_TRUE(Job(0)->IsRunning());
  EXPECT_TRUE(d.HasJobTimer());
  EXPECT_EQ(d.AddJob(Job(0)), DL_RESULT_NETWORK_LOST);
  EXPECT_EQ(d.begun.size(), 1u);
  EXPECT_EQ(d.AddJob(Job(1)), DL_RESULT_OK);

  EXPECT_EQ(d.RemoveJob(Job(2)), DL_RESULT_NETWORK_RESTORED);
  EXPECT_EQ(d.RemoveJob(Job(0)), DL_RESULT_OK);
  EXPECT_EQ(Job(0)->GetState(), CJob::kCreated);
  EXPECT_TRUE(d.HasJobTimer());
  EXPECT_EQ(d.RemoveJob(Job(1)), DL_RESULT_OK);
  EXPECT_FALSE(d.HasJobTimer());
  EXPECT_EQ(d.stopped, (std::vector<CJob*>{Job(0), Job(1)}));
  EXPECT_EQ(d.FindJob(Job(0)), nullptr);

  EXPECT_EQ(d.AddJob(Job(0)), DL_RESULT_OK);
  EXPECT_TRUE(d.HasJobTimer());
  EXPECT_EQ(d.FindJobByHandle(1), Job(0));
  // FindJob with remove set takes the job out without calling Stop.
  EXPECT_EQ(d.FindJob(Job(0), true), Job(0));
  EXPECT_FALSE(d.HoldsJob(Job(0)));
}

TEST_F(JobDownloaderTest, TimerTicksEverySecondAndPostsProgressOfJobsWithBytesDone) {
  FakeDownloader& d = *downloader_;
  ASSERT_EQ(d.AddJob(Job(0)), DL_RESULT_OK);
  ASSERT_EQ(d.AddJob(Job(1)), DL_RESULT_OK);
  SetDone(Job(1), 10);
  // The timer started at AddJob, so nothing fires until the full 1000 ms; then only Job(1), which
  // has bytes done, posts progress.
  Run(900);
  EXPECT_TRUE(TakeEvents().empty());
  Run(100);
  EXPECT_EQ(TakeEvents(), (std::vector<EventRecord>{{DL_EVENT_JOB_PROGRESS, 2, 0}}));
  Run(1000);
  EXPECT_EQ(TakeEvents().size(), 1u);
  EXPECT_EQ(d.RemoveJob(Job(1)), DL_RESULT_OK);
  EXPECT_EQ(d.RemoveJob(Job(0)), DL_RESULT_OK);
  // Both jobs left, so the timer is stopped and time brings nothing.
  Run(3000);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(JobDownloaderTest, NetworkWatchReportsLossToAllAndReturnToTheFirstTicked) {
  FakeDownloader& d = *downloader_;
  ASSERT_EQ(d.AddJob(Job(0)), DL_RESULT_OK);
  ASSERT_EQ(d.AddJob(Job(1)), DL_RESULT_OK);
  d.OnJobTimer();
  EXPECT_TRUE(TakeEvents().empty());

  online_ = false;
  // The first job ticked reports the loss for both; Job(1)'s own check finds the flag set.
  d.OnJobTimer();
  EXPECT_TRUE(d.IsOffline());
  EXPECT_EQ(TakeEvents(), (std::vector<EventRecord>{{DL_EVENT_JOB_ERROR, 1, 0}, {DL_EVENT_JOB_ERROR, 2, 0}}));
  // Still offline: the flag keeps further ticks quiet.
  d.OnJobTimer();
  EXPECT_TRUE(TakeEvents().empty());

  // A job added during the outage begins as if online; the next tick reports the outage again.
  ASSERT_EQ(d.AddJob(Job(2)), DL_RESULT_OK);
  EXPECT_FALSE(d.IsOffline());
  d.OnJobTimer();
  // All three held jobs get the loss again.
  EXPECT_EQ(TakeEvents().size(), 3u);

  online_ = true;
  d.OnJobTimer();
  // Only the first job ticked, handle 1, hears of the return.
  EXPECT_EQ(TakeEvents(), (std::vector<EventRecord>{{DL_EVENT_JOB_ERROR, 1, 0}}));
  DlJobError e{0, nullptr};
  // Job(0) got the loss twice, at the first outage tick and after Job(2) was added, and then the
  // return.
  for (uint32_t want : {DL_ERROR_NETWORK_LOST, DL_ERROR_NETWORK_LOST, DL_ERROR_NETWORK_RESTORED}) {
    Job(0)->TakeError(&e);
    EXPECT_EQ(e.code, want);
  }
  d.OnJobTimer();
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(JobDownloaderTest, ForwardingReachesOnlyHeldJobs) {
  FakeDownloader& d = *downloader_;
  ASSERT_EQ(Job(0)->AddFile("http://h/a.bin", "/dl", nullptr, -1, 0, 0), DL_RESULT_OK);
  DlJobProgress p{};
  p.doneBytes = 3;

  // Not held: nothing reaches the job.
  d.SetJobProgress(Job(0), p);
  d.PostJobError(Job(0), DL_ERROR_JOB_FAILED, "x");
  d.PostJobFileDone(Job(0), "/dl/a.bin", "u");
  d.CompleteJob(Job(0), 1, 2);
  d.FailJob(Job(0), DL_ERROR_JOB_FAILED, "x");
  // Job(0) was not held, so every call above was dropped and its progress is still zero.
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Job(0)->GetProgressRecord().doneBytes, 0u);

  ASSERT_EQ(d.AddJob(Job(0)), DL_RESULT_OK);
  d.PostJobSizeInfo(Job(0), 1, 100);
  d.SetJobProgress(Job(0), p);
  // Bytes are done by now, so the job drops this size report.
  d.PostJobSizeInfo(Job(0), 1, 100);  // bytes done: no size report any more
  d.PostJobFileDone(Job(0), "/dl/a.bin", "u");
  d.PostJobError(Job(0), DL_ERROR_DISK_FULL);
  // Completion with bytes done posts progress before the completion, leaves the job done and stops
  // the timer without calling Stop.
  d.CompleteJob(Job(0), 1, 2);
  EXPECT_EQ(TakeEvents(), (std::vector<EventRecord>{{DL_EVENT_JOB_SIZE, 1, 0},
                                                    {DL_EVENT_FILE_DONE, 1, 0},
                                                    {DL_EVENT_JOB_ERROR, 1, 0},
                                                    {DL_EVENT_JOB_PROGRESS, 1, 0},
                                                    {DL_EVENT_JOB_COMPLETE, 1, 0}}));
  EXPECT_EQ(Job(0)->GetState(), CJob::kDone);
  EXPECT_FALSE(d.HasJobTimer());
  EXPECT_TRUE(d.stopped.empty());
}

TEST_F(JobDownloaderTest, FailLeavesTheTimerAndReleaseStopsIt) {
  FakeDownloader& d = *downloader_;
  ASSERT_EQ(d.AddJob(Job(0)), DL_RESULT_OK);
  d.FailJob(Job(0), DL_ERROR_JOB_FAILED, "engine said no");
  EXPECT_EQ(TakeEvents(), (std::vector<EventRecord>{{DL_EVENT_JOB_ERROR, 1, 0}}));
  EXPECT_TRUE(Job(0)->IsRunning());
  EXPECT_FALSE(d.HoldsJob(Job(0)));
  EXPECT_TRUE(d.HasJobTimer());
  // The ticks find an empty list and post nothing.
  Run(2000);  // ticks find no job
  EXPECT_TRUE(TakeEvents().empty());

  ASSERT_EQ(d.AddJob(Job(1)), DL_RESULT_OK);
  // Release posts nothing and, as the last job leaves, stops the timer.
  d.ReleaseJob(Job(1));
  EXPECT_FALSE(d.HasJobTimer());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(JobDownloaderTest, AnswerResumeAndBeginAll) {
  FakeDownloader& d = *downloader_;
  // A job not held is refused before OnAnswerResume is reached.
  EXPECT_EQ(d.AnswerResume(Job(0), 1, 0), DL_RESULT_NETWORK_RESTORED);
  ASSERT_EQ(d.AddJob(Job(0)), DL_RESULT_OK);
  ASSERT_EQ(d.AddJob(Job(1)), DL_RESULT_OK);
  EXPECT_EQ(d.AnswerResume(Job(1), 1, 1), DL_RESULT_OK);
  ASSERT_EQ(d.answers.size(), 1u);
  EXPECT_EQ(d.answers[0].job, Job(1));
  d.begun.clear();
  // Begin is called again for each held job, in the order added.
  d.BeginAll();
  EXPECT_EQ(d.begun, (std::vector<CJob*>{Job(0), Job(1)}));
}

TEST_F(JobDownloaderTest, DestructionStopsTheTimer) {
  ASSERT_EQ(downloader_->AddJob(Job(0)), DL_RESULT_OK);
  SetDone(Job(0), 1);
  // Destruction stops the timer, so the job's done bytes bring no progress later, and the job is
  // left marked running.
  downloader_.reset();
  Run(2000);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(Job(0)->IsRunning());
}

TEST(JobDownloaderArithmeticTest, ProgressFigures) {
  struct SpeedCase {
    int64_t bytes, atStart, elapsed;
    uint32_t want;
  };
  // Each row: bytes, bytes at start, seconds elapsed, wanted speed. 999 / 10 rounds down to 99,
  // 400 below its start of 500 gives 0, and 2^40 in one second gives 0 once cut to 32 bits.
  const SpeedCase speeds[] = {
      {1000, 0, 0, 0},  {1000, 0, -1, 0},   {1000, 0, 10, 100}, {1000, 500, 10, 50},
      {-5, -10, 1, 0},  {400, 500, 10, 0},  {999, 0, 10, 99},   {(1LL << 40), 0, 1, 0},
  };
  for (const SpeedCase& c : speeds) {
    EXPECT_EQ(CJobDownloader::Speed(c.bytes, c.atStart, c.elapsed), c.want) << c.bytes << "/" << c.elapsed;
  }
  // Speed 0 counts as 1, so 600 bytes left take 600 seconds.
  EXPECT_EQ(CJobDownloader::RemainingSeconds(1000, 400, 0), 600);
  EXPECT_EQ(CJobDownloader::RemainingSeconds(1000, 400, 7), 85);
  // A total of zero or below, or nothing done, gives 0.
  EXPECT_EQ(CJobDownloader::Percent(0, 10), 0u);
  EXPECT_EQ(CJobDownloader::Percent(100, 0), 0u);
  EXPECT_EQ(CJobDownloader::Percent(-1, 5), 0u);
  EXPECT_EQ(CJobDownloader::Percent(3, 2), 66u);
  EXPECT_EQ(CJobDownloader::Percent(1000, 1000), 100u);

  // The fake clock counts milliseconds, so it reads 1,700,000,000 seconds here, and a start 42
  // seconds earlier gives 42.
  platform::FakeClock clock(1'700'000'000'000);
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(CJobDownloader::ElapsedSeconds(1'700'000'000 - 42), 42);
}

}  // namespace
