/*
 * Tests of CJobManager, driven on the test thread with two fake downloaders in place of the ones
 * that Setup builds, plus one test of CZel teardown. Each fake records the manager's requests
 * (begin, stop, resume answer, destruction) in a shared log, so a test can check the order of
 * those calls. Events are observed in two ways: posted to an EventWindow, which delivers them only
 * when pumped, and passed to a recording callback, which sees them carrying the user value 9 given
 * to Setup. The tests cover handle and id assignment, the AddJobFile size and folder rules, how a
 * job is sent to the engine or to plain HTTP and moved between them, the listener events, and the
 * record getters.
 */
#include "api/job_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "api/api_test_support.h"
#include "connection/qos.h"
#include "core/built_in.h"
#include "core/job.h"
#include "core/job_downloader.h"
#include "object/class_ids.h"
#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "timer/timer_manager.h"

namespace {

using dlapitest::CallbackRecorder;
using dlapitest::Event;
using dlapitest::EventWindow;

// A downloader that only writes down what the manager asks of it.
class FakeDownloader : public CJobDownloader {
 public:
  explicit FakeDownloader(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  // Logging its own destruction lets a test see exactly when the manager drops a downloader, for
  // example "engine:destroyed" when the engine gives up.
  ~FakeDownloader() override { log_->push_back(name_ + ":destroyed"); }
  uint32_t Begin(CJob* job) override {
    log_->push_back(name_ + ":begin " + job->GetName());
    // The hook runs inside Begin, after the log entry, so a test can act as an application
    // callback would in the middle of a start, for example by deleting another job.
    if (onBegin) onBegin(job);
    return beginResult;
  }
  void Stop(CJob* job) override { log_->push_back(name_ + ":stop " + job->GetName()); }
  void CheckNetwork(CJob*) override {}  // these tests watch no network
  uint32_t beginResult = DL_RESULT_OK;
  // What an application callback might do while the job begins.
  std::function<void(CJob*)> onBegin;

 protected:
  // Only the resume flag is logged, so "engine:resume j 1" is the entry that an AnswerResume(job,
  // 1, 0) which reaches this downloader should produce.
  void OnAnswerResume(CJob* job, uint8_t resume, uint8_t) override {
    log_->push_back(name_ + ":resume " + job->GetName() + " " + std::to_string(resume));
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// The manager on the test thread, as the library thread would hold it, with fake downloaders.
class JobManagerTest : public ::testing::Test {
 protected:
  JobManagerTest() {
    // The engine downloader that set-up builds starts its update; point it where nothing answers
    // (it is replaced before any of its events could be pumped).
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.engineManifestUrl = "http://127.0.0.1:1/manifest.xml";
    builtIns_ = std::make_unique<CScopedBuiltInValues>(values);
    lock_.CreateInstance(CLSID_cpCMutex);
    manager_ = std::make_unique<CJobManager>(lock_);
    // The window id and the recorder's callback become the manager's notify targets; 9 is the user
    // value that every recorded callback event carries, while posted window events carry 0 in that
    // field.
    manager_->Setup(window_.id(), &CallbackRecorder::Callback, 9, 1);
    auto engine = std::make_unique<FakeDownloader>(&log_, "engine");
    auto plain = std::make_unique<FakeDownloader>(&log_, "plain");
    engine_ = engine.get();
    plain_ = plain.get();
    // The manager takes ownership of both fakes; engine_ and plain_ are plain views that dangle
    // once the manager destroys a downloader, so a test must not use engine_ after the engine has
    // been given up.
    manager_->SetDownloadersForTesting(std::move(engine), std::move(plain));
  }
  ~JobManagerTest() override {
    // The manager must go first: members are destroyed in reverse order, so log_ would die before
    // manager_, yet the fakes push to log_ from their destructors; builtIns_, window_ and
    // recorder_ also have to outlive it.
    manager_.reset();
    manager_ = nullptr;
  }

  DlJob NewJob(const char* name, int files = 1) {
    DlJob job = 0;
    EXPECT_EQ(manager_->CreateJob(&job, "", name), DL_RESULT_OK);
    for (int i = 0; i < files; ++i) {
      std::string url = "http://127.0.0.1/" + std::string(name) + std::to_string(i);
      // The size halves 0xFFFFFFFF and -1 together make the value -1, which AddJobFile accepts as
      // a size of its own.
      EXPECT_EQ(manager_->AddJobFile(job, url.c_str(), folder_.c_str(), "", 0xFFFFFFFFu, -1, 1, 0), DL_RESULT_OK);
    }
    return job;
  }
  CJob* Job(DlJob handle) { return manager_->FindJob(handle); }
  // The log is cleared as it is returned, so each check sees only the calls made since the
  // previous TakeLog.
  std::vector<std::string> TakeLog() { return std::exchange(log_, {}); }

  std::unique_ptr<CScopedBuiltInValues> builtIns_;
  EventWindow window_;
  CallbackRecorder recorder_;
  std::string folder_ = dlapitest::DataHome() + "jobs/";
  tvSmartPtr lock_;
  std::unique_ptr<CJobManager> manager_;
  std::vector<std::string> log_;
  FakeDownloader* engine_ = nullptr;
  FakeDownloader* plain_ = nullptr;
};

// Ids count up from 0 across the manager's lifetime and are not reused after a delete: a, b and c
// get 0, 1 and 2, and a's handle stops naming any job, so deleting it a second time fails.
TEST_F(JobManagerTest, JobsGetCountingIdsAndHandlesThatAreNeverGivenAgain) {
  DlJob a = NewJob("a", 0);
  DlJob b = NewJob("b", 0);
  EXPECT_EQ(Job(a)->GetJobId(), 0u);
  EXPECT_EQ(Job(b)->GetJobId(), 1u);
  EXPECT_NE(a, DL_NO_JOB);
  EXPECT_NE(a, b);
  EXPECT_EQ(manager_->DeleteJob(a), DL_RESULT_OK);
  DlJob c = NewJob("c", 0);
  EXPECT_EQ(Job(c)->GetJobId(), 2u);
  EXPECT_NE(c, a);
  EXPECT_EQ(manager_->DeleteJob(a), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->JobCount(), 2u);
}

TEST_F(JobManagerTest, CreateJobRefusesANullOutputAndAHandleThatNamesAJob) {
  DlJob a = NewJob("a", 0);
  DlJob same = a;
  // If the value passed in already names a job, CreateJob refuses and leaves that value as it was.
  EXPECT_EQ(manager_->CreateJob(&same, "", "again"), DL_RESULT_FAILED);
  EXPECT_EQ(same, a);
  EXPECT_EQ(manager_->CreateJob(nullptr, "", "none"), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->JobCount(), 1u);
  // A stale value that names no job is simply overwritten.
  DlJob stale = 0xDEAD;
  EXPECT_EQ(manager_->CreateJob(&stale, "ABCDE", "new"), DL_RESULT_OK);
  // A five-character code is stored cut down to its first three characters.
  EXPECT_STREQ(Job(stale)->GetCode(), "ABC");
}

TEST_F(JobManagerTest, SizeIsTestedBeforeTheJobIsLookedUp) {
  struct Case {
    uint32_t low;
    int32_t high;
    uint32_t result;
  };
  // Each size is split into a low and a high 32-bit half; for example low 1 with high 0 is 1, and
  // low 0 with high 1 is 4294967296. Only values above zero, or exactly -1, get as far as the job
  // lookup, which then fails for the handle 0xBEEF.
  const Case cases[] = {
      {0, 0, DL_RESULT_INVALID_ARG},                    // 0
      {0xFFFFFFFEu, -1, DL_RESULT_INVALID_ARG},         // -2
      {5, -1, DL_RESULT_INVALID_ARG},                   // high half -1, low half not all ones
      {0xFFFFFFFFu, -2, DL_RESULT_INVALID_ARG},         // below -1
      {0xFFFFFFFFu, -1, DL_RESULT_FAILED},              // -1 passes; no such job
      {1, 0, DL_RESULT_FAILED},                         // positive passes; no such job
      {0, 1, DL_RESULT_FAILED},                         // 4 GiB passes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager_->AddJobFile(0xBEEF, "http://127.0.0.1/x", folder_.c_str(), "", c.low, c.high, 1, 0), c.result)
        << c.low << " " << c.high;
  }
}

TEST_F(JobManagerTest, AddJobFileCreatesTheFolderAndKeepsTheSize) {
  DlJob job = NewJob("j", 0);
  std::string folder = folder_ + "deep/er/";
  // Low 0 with high 1 is 1 << 32, the size that the next check reads back from the job's first
  // file.
  EXPECT_EQ(manager_->AddJobFile(job, "http://127.0.0.1/f", folder.c_str(), "", 0, 1, 1, 0), DL_RESULT_OK);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(Job(job)->GetFile(0)->size, int64_t{1} << 32);
  // With an empty URL, AddJobFile returns DL_RESULT_DISK_FULL and nothing reaches the callback.
  EXPECT_EQ(manager_->AddJobFile(job, "", folder.c_str(), "", 1, 0, 1, 0), DL_RESULT_DISK_FULL);
  EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(JobManagerTest, FolderThatCannotBeMadeRaises528AndLeavesTheJobAlone) {
  DlJob job = NewJob("j", 0);
  std::string blocker = folder_ + "blocker";
  // A regular file placed where a directory must go makes every folder below it impossible to
  // create.
  std::filesystem::create_directories(folder_);
  std::ofstream(blocker) << "x";
  std::string folder = blocker + "/x/";
  EXPECT_EQ(manager_->AddJobFile(job, "http://127.0.0.1/f", folder.c_str(), "", 1, 0, 1, 0), DL_RESULT_PATH_ACCESS);
  EXPECT_EQ(manager_->AddJobFile(job, "http://127.0.0.1/f", "", "", 1, 0, 1, 0), DL_RESULT_PATH_ACCESS);
  EXPECT_EQ(manager_->AddJobFile(job, "http://127.0.0.1/f", nullptr, "", 1, 0, 1, 0), DL_RESULT_PATH_ACCESS);
  // None of the three refused calls added a file, and each of them raised its own event with no
  // job attached.
  EXPECT_EQ(Job(job)->GetFileCount(), 0u);
  window_.PumpIdle();
  const Event event{DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_VALUE_NO_JOB, 0};
  EXPECT_EQ(window_.events(), (std::vector<Event>{event, event, event}));
  EXPECT_EQ(recorder_.codes(), (std::vector<uint32_t>{528, 528, 528}));
}

TEST_F(JobManagerTest, StartGoesToTheEngineWhileItExistsAndOnlyOnce) {
  DlJob empty = NewJob("empty", 0);
  DlJob job = NewJob("j");
  // A job with no files and an unknown handle both fail before any downloader is asked to begin.
  EXPECT_EQ(manager_->StartJob(empty, 1), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->StartJob(0xBEEF, 1), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->StartJob(job, 0), DL_RESULT_OK);
  EXPECT_EQ(Job(job)->GetHighSpeed(), 0u);
  EXPECT_TRUE(Job(job)->IsRunning());
  // Starting a job that a downloader already holds returns DL_RESULT_NETWORK_LOST and does not
  // call Begin again, so the log shows a single begin.
  EXPECT_EQ(manager_->StartJob(job, 1), DL_RESULT_NETWORK_LOST);
  EXPECT_EQ(manager_->FindJobDownloader(Job(job)), engine_);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"engine:begin j"});
}

TEST_F(JobManagerTest, StartGivesTheBeginResult) {
  engine_->beginResult = DL_RESULT_FAILED;
  DlJob job = NewJob("j");
  EXPECT_EQ(manager_->StartJob(job, 1), DL_RESULT_FAILED);
}

TEST_F(JobManagerTest, StopTakesTheJobOutOfItsDownloaderAndDeleteDestroysIt) {
  DlJob job = NewJob("j");
  // Stop fails for a job that no downloader holds, whether it was never started or has already
  // been stopped.
  EXPECT_EQ(manager_->StopJob(job), DL_RESULT_FAILED);  // held by nobody yet
  ASSERT_EQ(manager_->StartJob(job, 1), DL_RESULT_OK);
  EXPECT_EQ(manager_->StopJob(job), DL_RESULT_OK);
  EXPECT_FALSE(Job(job)->IsRunning());
  EXPECT_EQ(manager_->StopJob(job), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->DeleteJob(job), DL_RESULT_OK);
  EXPECT_EQ(manager_->JobCount(), 0u);

  DlJob held = NewJob("held");
  ASSERT_EQ(manager_->StartJob(held, 1), DL_RESULT_OK);
  // Deleting a held job first stops it in its downloader, as the "engine:stop held" entry shows.
  EXPECT_EQ(manager_->DeleteJob(held), DL_RESULT_OK);
  EXPECT_TRUE(engine_->HeldJobs().empty());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"engine:begin j", "engine:stop j", "engine:begin held",
                                                 "engine:stop held"}));
}

TEST_F(JobManagerTest, ResumeAnswerGoesToTheActiveDownloaderWhenItHoldsTheJob) {
  DlJob job = NewJob("j");
  // When no downloader holds the job, the answer is refused with DL_RESULT_NETWORK_RESTORED and is
  // not passed on.
  EXPECT_EQ(manager_->AnswerResume(job, 1, 0), DL_RESULT_NETWORK_RESTORED);
  ASSERT_EQ(manager_->StartJob(job, 1), DL_RESULT_OK);
  EXPECT_EQ(manager_->AnswerResume(job, 1, 0), DL_RESULT_OK);
  EXPECT_EQ(manager_->AnswerResume(0xBEEF, 1, 0), DL_RESULT_FAILED);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"engine:begin j", "engine:resume j 1"}));
}

TEST_F(JobManagerTest, EngineGivenUpMovesRunningJobsToPlainHttp) {
  DlJob running1 = NewJob("r1");
  DlJob created = NewJob("created");
  DlJob running2 = NewJob("r2");
  DlJob stopped = NewJob("stopped");
  ASSERT_EQ(manager_->StartJob(running1, 1), DL_RESULT_OK);
  ASSERT_EQ(manager_->StartJob(running2, 1), DL_RESULT_OK);
  ASSERT_EQ(manager_->StartJob(stopped, 1), DL_RESULT_OK);
  ASSERT_EQ(manager_->StopJob(stopped), DL_RESULT_OK);
  TakeLog();

  // The engine is destroyed first; then only the jobs that were running are begun on plain HTTP,
  // in creation order, so the created-but-never-started job and the stopped job stay idle.
  manager_->OnEngineUnavailable();
  EXPECT_FALSE(manager_->HasEngineDownloader());
  EXPECT_EQ(manager_->GetActiveDownloader(), plain_);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"engine:destroyed", "plain:begin r1", "plain:begin r2"}));
  EXPECT_FALSE(Job(created)->IsRunning());
  EXPECT_FALSE(Job(stopped)->IsRunning());
  window_.PumpIdle();
  EXPECT_TRUE(window_.events().empty());  // no event of its own

  // New jobs go to plain HTTP from now on.
  EXPECT_EQ(manager_->StartJob(created, 1), DL_RESULT_OK);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"plain:begin created"});
  // A second notice finds no engine and leaves held jobs as they are.
  manager_->OnEngineUnavailable();
  EXPECT_TRUE(TakeLog().empty());
  // The three held jobs are r1, r2 and created.
  EXPECT_EQ(plain_->HeldJobs().size(), 3u);
}

TEST_F(JobManagerTest, JobTheEngineFailedMovesAloneToPlainHttp) {
  DlJob failed = NewJob("failed");
  DlJob other = NewJob("other");
  ASSERT_EQ(manager_->StartJob(failed, 1), DL_RESULT_OK);
  ASSERT_EQ(manager_->StartJob(other, 1), DL_RESULT_OK);
  TakeLog();
  // The engine has released the job before it tells the manager.
  engine_->ReleaseJob(Job(failed));
  // The unknown handle that follows is ignored, so it adds nothing to the log.
  manager_->OnEngineJobFailed(failed);
  manager_->OnEngineJobFailed(0xBEEF);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"plain:begin failed"});
  EXPECT_EQ(manager_->FindJobDownloader(Job(failed)), plain_);
  EXPECT_EQ(manager_->FindJobDownloader(Job(other)), engine_);
  EXPECT_TRUE(manager_->HasEngineDownloader());

  // Held by plain HTTP while the engine is still the active downloader: starting it again must
  // not put it into the engine as well.
  EXPECT_EQ(manager_->StartJob(failed, 1), DL_RESULT_NETWORK_LOST);
  EXPECT_EQ(manager_->StartJob(other, 1), DL_RESULT_NETWORK_LOST);
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_FALSE(engine_->HoldsJob(Job(failed)));
}

TEST_F(JobManagerTest, MovingJobsToPlainHttpSurvivesACallbackThatDeletesJobs) {
  DlJob first = NewJob("first");
  DlJob second = NewJob("second");
  DlJob third = NewJob("third");
  for (DlJob job : {first, second, third}) ASSERT_EQ(manager_->StartJob(job, 1), DL_RESULT_OK);
  TakeLog();
  // The first job's begin raises an event whose callback deletes the second job.
  plain_->onBegin = [&](CJob* job) {
    if (job->GetHandle() == first) {
      EXPECT_EQ(manager_->DeleteJob(second), DL_RESULT_OK);
    }
  };
  manager_->OnEngineUnavailable();
  // The second job is deleted during the first job's begin, so the move skips it instead of
  // beginning a job that no longer exists.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"engine:destroyed", "plain:begin first", "plain:begin third"}));
  EXPECT_EQ(Job(second), nullptr);
  EXPECT_EQ(plain_->HeldJobs().size(), 2u);
}

TEST_F(JobManagerTest, ListenerSlotsRaiseTheirEvents) {
  struct Slot {
    std::function<void(CJobManager*)> call;
    uint32_t code;
    uint32_t value;
  };
  // Each slot pairs a listener call with the code and value it is expected to raise; only the
  // path-access slots carry DL_EVENT_VALUE_NO_JOB as their value.
  const Slot slots[] = {
      {[](CJobManager* m) { m->OnEngineUpdateFile("http://127.0.0.1/u", 10); }, 518, 0},
      {[](CJobManager* m) { m->OnEngineUpdateProgress("http://127.0.0.1/u", 5); }, 519, 0},
      {[](CJobManager* m) { m->OnEngineReady(); }, 520, 0},
      {[](CJobManager* m) { m->OnEngineUpdateFailed(); }, 521, 0},
      {[](CJobManager* m) { m->OnDataComplete("x", 1); }, 522, 0},
      {[](CJobManager* m) { m->OnDataError(4); }, 523, 0},
      {[](CJobManager* m) { m->OnSizeCheckComplete(99); }, 525, 0},
      {[](CJobManager* m) { m->OnSizeCheckFail("http://127.0.0.1/x"); }, 526, 0},
      {[](CJobManager* m) { m->OnSizeCheckHostUnreach(); }, 526, 0},
      {[](CJobManager* m) { m->OnPathAccessFailed(1); }, 527, DL_EVENT_VALUE_NO_JOB},
      {[](CJobManager* m) { m->OnPathAccessFailed(2); }, 528, DL_EVENT_VALUE_NO_JOB},
      {[](CJobManager* m) { m->OnDataTick(); }, 529, 0},
      {[](CJobManager* m) { m->OnEngineState(3); }, 530, 0},
  };
  std::vector<Event> posted, called;
  for (const Slot& slot : slots) {
    slot.call(manager_.get());
    posted.push_back({slot.code, slot.value, 0});
    // The recorder sees the same events as the window, but with the user value 9 that was passed
    // to Setup.
    called.push_back({slot.code, slot.value, 9});
  }
  manager_->OnPathAccessFailed(3);  // no such kind: nothing
  window_.PumpIdle();
  EXPECT_EQ(window_.events(), posted);
  EXPECT_EQ(recorder_.events(), called);
  auto lines = dlapitest::ServiceLogLines();
  // Path-access failures also write a line to the service log.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[HiveFetchLib] engine path access failed"), lines.end());
}

TEST_F(JobManagerTest, BytesNeededComeFromTheJobOrElseTheSizeCheck) {
  DlJob job = NewJob("j");
  uint64_t bytes = 7;
  // No total yet and no size check to fall back on.
  EXPECT_EQ(manager_->GetJobBytesNeeded(job, &bytes), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->GetJobBytesNeeded(0, &bytes), DL_RESULT_FAILED);
  EXPECT_EQ(bytes, 7u);

  struct Case {
    uint64_t total;
    uint64_t done;
    uint64_t needed;
  };
  // The result is total minus done, clamped at zero: 1000 and 400 give 600, while 1000 and 1200
  // give 0 rather than wrapping around.
  const Case cases[] = {{1000, 0, 1000}, {1000, 400, 600}, {1000, 1000, 0}, {1000, 1200, 0}, {1ull << 40, 1, (1ull << 40) - 1}};
  for (const Case& c : cases) {
    DlJobProgress progress{};
    progress.totalBytes = c.total;
    progress.doneBytes = c.done;
    Job(job)->SetProgress(progress);
    EXPECT_EQ(manager_->GetJobBytesNeeded(job, &bytes), DL_RESULT_OK);
    EXPECT_EQ(bytes, c.needed) << c.total << " " << c.done;
  }
}

TEST_F(JobManagerTest, RecordGettersRefuseUnknownJobsAndGiveEmptyRecords) {
  DlJob job = NewJob("j");
  DlJobProgress progress;
  // Filling the record with 0xAB first proves that the getter writes into it, because a zero total
  // can only come from the call.
  memset(&progress, 0xAB, sizeof progress);
  EXPECT_EQ(manager_->GetJobProgress(job, &progress), DL_RESULT_OK);
  EXPECT_EQ(progress.totalBytes, 0u);
  DlJobError error{0, nullptr};
  EXPECT_EQ(manager_->GetJobError(job, &error), DL_RESULT_OK);
  EXPECT_EQ(error.code, DL_RESULT_OK);
  uint32_t length = 5;
  EXPECT_EQ(manager_->GetJobErrorLength(job, &length), DL_RESULT_OK);
  EXPECT_EQ(length, 0u);
  DlJobResult result{1, 2, 3};
  EXPECT_EQ(manager_->GetJobResult(job, &result), DL_RESULT_OK);
  // A job with no result record leaves the output as it was given.
  EXPECT_EQ(result.fileCount, 1u);  // untouched: no record

  EXPECT_EQ(manager_->GetJobProgress(0xBEEF, &progress), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->GetJobError(0xBEEF, &error), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->GetJobErrorLength(0xBEEF, &length), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->GetJobResult(0xBEEF, &result), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->SetJobEngineFlag(0xBEEF), DL_RESULT_FAILED);
  EXPECT_EQ(manager_->SetJobEngineFlag(job), DL_RESULT_OK);
  EXPECT_EQ(Job(job)->GetEngineFlag(), 1u);
}

TEST_F(JobManagerTest, JobEventsUseTheNotifyTargetOfTheManager) {
  DlJob job = NewJob("j");
  ASSERT_EQ(manager_->StartJob(job, 1), DL_RESULT_OK);
  // An error raised by a downloader reaches the manager's notify targets with the job handle as
  // the event value.
  engine_->PostJobError(Job(job), DL_ERROR_DISK_FULL, "full");
  window_.PumpIdle();
  EXPECT_EQ(window_.events(), (std::vector<Event>{{DL_EVENT_JOB_ERROR, job, 0}}));
  EXPECT_EQ(recorder_.events(), (std::vector<Event>{{DL_EVENT_JOB_ERROR, job, 9}}));
  uint32_t length = 0;
  ASSERT_EQ(manager_->GetJobErrorLength(job, &length), DL_RESULT_OK);
  // The length counts the terminator: "full" is four characters plus one.
  ASSERT_EQ(length, 5u);
  char text[5];
  DlJobError error{DL_RESULT_OK, text};
  ASSERT_EQ(manager_->GetJobError(job, &error), DL_RESULT_OK);
  EXPECT_EQ(error.code, DL_ERROR_DISK_FULL);
  EXPECT_STREQ(text, "full");
}

}  // namespace

namespace {

// A network start-up torn down late, beside a later one, takes only what it made itself: the
// later one keeps its connection manager and timer manager.
TEST(ZelTest, TeardownDeletesOnlyTheSingletonsItMade) {
  platform::MessageLoop loop;  // the timer manager's thread timer lives on this thread's loop
  tvSmartPtr firstLock;
  tvSmartPtr laterLock;
  ASSERT_TRUE(firstLock.CreateInstance(CLSID_cpCMutex));
  ASSERT_TRUE(laterLock.CreateInstance(CLSID_cpCMutex));
  auto first = std::make_unique<CZel>(firstLock);
  auto later = std::make_unique<CZel>(laterLock);
  // After both have been built, the core's globals name the singletons that the later CZel made.
  cpCQoS* const qos = cpCQoS::Instance();
  cpCTimerManager* const timers = cpCTimerManager::Instance();
  ASSERT_NE(qos, nullptr);
  ASSERT_NE(timers, nullptr);

  first.reset();
  // Tearing down the first CZel leaves the later one's singletons in place.
  EXPECT_EQ(cpCQoS::Instance(), qos);
  EXPECT_EQ(cpCTimerManager::Instance(), timers);
  later.reset();
  // Only when the CZel that made them is destroyed do the globals become null.
  EXPECT_EQ(cpCQoS::Instance(), nullptr);
  EXPECT_EQ(cpCTimerManager::Instance(), nullptr);
}

}  // namespace
