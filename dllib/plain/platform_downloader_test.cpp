// The plain downloader driven as the job manager drives it (AddJob, RemoveJob, destruction), with
// real jobs, the scripted HTTP server and the fake agent on loopback.
#include "plain/platform_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/built_in.h"
#include "core/job.h"
#include "plain/plain_test_util.h"
#include "plain/platform_reporter.h"
#include "plain/platform_session.h"
#include "platform/network_state.h"
#include "sync/mutex.h"
#include "testing/archives/temp_dir.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/http_server/scripted_http_server.h"

namespace {

using plaintest::RandomBody;
using trxtest::FakeAgent;
using trxtest::HttpReply;
using trxtest::ScriptedHttpServer;
using Codes = std::vector<uint32_t>;

// A real job with a notify target, files served by the scripted server, and the built-in values
// pointed at the fake agent, so each report lands there. Every job event code is appended to
// events_ in order.
class DownloaderTest : public plaintest::PlainFixture {
 protected:
  DownloaderTest() {
    // The network-state probe answers true for the whole test. The destructor clears it.
    platform::SetNetworkStateProbe([] { return true; });
    // Each Listen must give a nonzero result. The agent's port is then read back into the built-in
    // values.
    EXPECT_NE(server_.Listen(), 0);
    EXPECT_NE(agent_.Listen(), 0);
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.agentHost = "127.0.0.1";
    values.agentPort = agent_.server().port();
    // Held until the fixture ends, so reports queued late in a test still go to the fake agent.
    built_in_ = std::make_unique<CScopedBuiltInValues>(values);
    downloader_ = std::make_unique<CPlatFormDownloader>();
    job_ = std::make_unique<CJob>(0, 1);
    job_->SetName("game");
    // The job's name "game" comes back as the job name in report lines. OnEvent gets this fixture
    // back through the user value.
    job_->SetNotifyTarget(0, &OnEvent, reinterpret_cast<uintptr_t>(this));
  }
  ~DownloaderTest() override {
    // Reset in the body so the downloader goes first. Otherwise job_, a later member, would be
    // destroyed before it. It also goes before the probe is cleared.
    downloader_.reset();
    platform::SetNetworkStateProbe(nullptr);
  }

  static void OnEvent(uint32_t code, uint32_t value, uintptr_t user) {
    auto* self = reinterpret_cast<DownloaderTest*>(user);
    // Every event is expected to carry the value 1.
    EXPECT_EQ(value, 1u);
    self->events_.push_back(code);
  }
  void Add(const std::string& urls, const std::string& name, int64_t size = -1) {
    // The files land in the temp folder. A size of -1 leaves the file to be probed.
    ASSERT_EQ(job_->AddFile(urls.c_str(), dir_.folder().c_str(), name.c_str(), size, 0, 0), DL_RESULT_OK);
  }
  // The events without the progress ticks, whose number depends on how time was stepped.
  Codes Events() const {
    Codes out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [](uint32_t c) { return c != DL_EVENT_JOB_PROGRESS; });
    return out;
  }
  bool Saw(uint32_t code) const { return std::find(events_.begin(), events_.end(), code) != events_.end(); }
  std::pair<uint32_t, std::string> TakeError() {
    // The error length counts a terminating zero, which pop_back removes: an error "abc" gives
    // length 4, and "abc\0" is trimmed to "abc". A length of 0 passes a null buffer and leaves the
    // text empty.
    std::string text(job_->GetErrorLength(), '\0');
    DlJobError e{0, text.empty() ? nullptr : text.data()};
    job_->TakeError(&e);
    if (!text.empty()) text.pop_back();
    return {e.code, text};
  }
  std::string TakeFileDone() {
    DlFileDoneRecord r{};
    job_->TakeFileDone(&r);
    // The record's text is read up to its first zero.
    return r.text;
  }
  int RequestsFor(const std::string& target) const {
    int n = 0;
    // Counts every request for that exact target, probes and fetches alike.
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }

  ScriptedHttpServer server_;
  FakeAgent agent_;
  trxtest::TempDir dir_;
  std::unique_ptr<CScopedBuiltInValues> built_in_;
  std::unique_ptr<CPlatFormDownloader> downloader_;
  std::unique_ptr<CJob> job_;
  Codes events_;
};

TEST_F(DownloaderTest, JobWithEverySizeKnownRunsToCompletionAndIsReported) {
  const std::string a = RandomBody(120000, 1), b = RandomBody(5, 2), c = RandomBody(3000, 3);
  server_.ServeFile("/a", a);
  server_.ServeFile("/b", b);
  server_.ServeFile("/c", c);
  Add(server_.Url("/a"), "a", a.size());
  Add(server_.Url("/b"), "b", b.size());
  Add(server_.Url("/c"), "c", c.size());
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  // The sizes were known: 513 came before AddJob returned, and the first request is under way.
  EXPECT_EQ(events_, (Codes{DL_EVENT_JOB_SIZE}));
  DlJobSizeInfo size{};
  job_->TakeSizeInfo(&size);
  EXPECT_EQ(size.fileCount, 3u);
  EXPECT_EQ(size.totalBytes, a.size() + b.size() + c.size());
  // Settle runs the loop without advancing the clock, so the first fetch request is sent without
  // any time passing.
  Settle();
  EXPECT_EQ(RequestsFor("/a"), 1);

  ASSERT_TRUE(RunUntil([&] { return Saw(DL_EVENT_JOB_COMPLETE); }));
  EXPECT_EQ(Events(), (Codes{DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE,
                             DL_EVENT_JOB_COMPLETE}));
  ASSERT_GE(events_.size(), 2u);
  // The progress recorded when the session finishes comes just before the completion event.
  EXPECT_EQ(events_[events_.size() - 2], DL_EVENT_JOB_PROGRESS);  // the final progress
  EXPECT_TRUE(dir_.Read("a") == a && dir_.Read("b") == b && dir_.Read("c") == c);
  // The oldest file-done record is a's: its URL, a comma, then the folder and name.
  EXPECT_EQ(TakeFileDone(), server_.Url("/a") + "," + dir_.folder() + "a");
  DlJobResult result{};
  job_->TakeResult(&result);
  EXPECT_EQ(result.fileCount, 3u);
  // value1 is the number of files the session finished; value2 is 0 on completion.
  EXPECT_EQ(result.value1, 3u);
  EXPECT_EQ(result.value2, 0u);
  const DlJobProgress& p = job_->GetProgressRecord();
  EXPECT_EQ(p.totalBytes, size.totalBytes);
  EXPECT_EQ(p.doneBytes, size.totalBytes);
  EXPECT_EQ(p.fileCount, 3u);
  EXPECT_EQ(p.filesDone, 3u);
  EXPECT_EQ(p.percent, 100u);
  // No file is under way when the final progress is built, so every current-file field stays zero.
  EXPECT_EQ(p.currentIndex, 0u);
  EXPECT_EQ(p.currentSize, 0u);
  EXPECT_EQ(p.currentDone, 0u);
  EXPECT_EQ(p.currentName[0], '\0');
  EXPECT_EQ(job_->GetState(), CJob::kDone);
  EXPECT_FALSE(downloader_->HoldsJob(job_.get()));
  EXPECT_FALSE(downloader_->HasJobTimer());
  EXPECT_EQ(downloader_->record_count(), 0u);

  // The report reaches the agent after the job is done; RunUntil advances the fake clock until it
  // lands.
  ASSERT_TRUE(RunUntil([&] { return agent_.Reports().size() == 1; }));
  const auto lines = agent_.Reports()[0];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].job_name, "game");
  EXPECT_EQ(lines[0].urls, server_.Url("/a"));
  EXPECT_EQ(lines[0].http_bytes, a.size());
  EXPECT_EQ(lines[2].http_bytes, c.size());
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[HiveFetchLib] CPlatFormDownloader Begin\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] CPlatFormDownloader FileSizeCheck Completed\r\n"), std::string::npos);
}

TEST_F(DownloaderTest, FileFailingOnEveryAddressStopsTheJobUntilItIsStoppedAndBegunAgain) {
  const std::string a = RandomBody(2000, 4), b = RandomBody(3000, 5), c = RandomBody(10, 6);
  server_.ServeFile("/a", a);
  // Every try of b's first address receives 100 bytes before the server closes.
  server_.On("/b1", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + b.substr(0, 100), true));
  server_.On("/b2", HttpReply::Status(404, "Not Found", ""));
  server_.ServeFile("/c", c);
  Add(server_.Url("/a"), "a");
  // b's size is given, so only a and c are probed.
  Add(server_.Url("/b1") + "|" + server_.Url("/b2"), "b", b.size());
  Add(server_.Url("/c"), "c");
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  ASSERT_TRUE(RunUntil([&] { return Saw(DL_EVENT_JOB_ERROR); }));
  // Five more fake seconds, to show that nothing else happens after the error.
  RunUntil([] { return false; }, 5);
  EXPECT_EQ(Events(), (Codes{DL_EVENT_JOB_SIZE, DL_EVENT_FILE_DONE, DL_EVENT_JOB_ERROR}));
  // The error text is the last address tried for b.
  EXPECT_EQ(TakeError(), (std::pair<uint32_t, std::string>{DL_ERROR_JOB_FAILED, server_.Url("/b2")}));
  // The session stopped at b, so c was never fetched.
  EXPECT_EQ(RequestsFor("/c"), 1);  // its probe only
  EXPECT_TRUE(downloader_->HoldsJob(job_.get()));
  // An error alone sends no report, and the record stays with the downloader.
  EXPECT_EQ(agent_.server().accepted(), 0);

  // Stopped: one report of the run, b named with the bytes of all its tries.
  ASSERT_EQ(downloader_->RemoveJob(job_.get()), DL_RESULT_OK);
  // Removing the job returns it to the created state and drops its record.
  EXPECT_EQ(job_->GetState(), CJob::kCreated);
  EXPECT_EQ(downloader_->record_count(), 0u);
  ASSERT_TRUE(RunUntil([&] { return agent_.Reports().size() == 1; }));
  auto lines = agent_.Reports()[0];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].http_bytes, a.size());
  EXPECT_EQ(lines[1].urls, server_.Url("/b1") + "|" + server_.Url("/b2"));
  // 300 is three tries of 100 bytes on b1. The 404 from b2 adds nothing.
  EXPECT_EQ(lines[1].http_bytes, 300u);

  // Begun again: every file is fetched from its start; a finished file raises 515 only once, and
  // no 513 comes while the job's record still holds bytes of the first run.
  server_.ServeFile("/b1", b);
  events_.clear();
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  ASSERT_TRUE(RunUntil([&] { return Saw(DL_EVENT_JOB_COMPLETE); }));
  EXPECT_EQ(Events(), (Codes{DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE, DL_EVENT_JOB_COMPLETE}));
  EXPECT_EQ(RequestsFor("/a"), 2 + 2);  // probe and fetch, twice
  EXPECT_TRUE(dir_.Read("b") == b && dir_.Read("c") == c);
  DlJobResult result{};
  job_->TakeResult(&result);
  EXPECT_EQ(result.value1, 3u);
  ASSERT_TRUE(RunUntil([&] { return agent_.Reports().size() == 2; }));
  lines = agent_.Reports()[1];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].http_bytes, b.size());
}

// Stall keeps the one probe's connection open, so the removal lands while the size check is still
// running.
TEST_F(DownloaderTest, StopDuringTheSizeCheckDropsTheProbesWithoutAReport) {
  server_.On("/slow", HttpReply::Stall());
  Add(server_.Url("/slow"), "s");
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  Settle();
  EXPECT_EQ(server_.open_connections(), 1);
  ASSERT_EQ(downloader_->RemoveJob(job_.get()), DL_RESULT_OK);
  Settle();
  // Removing the job closed the probe's connection.
  EXPECT_EQ(server_.open_connections(), 0);
  EXPECT_EQ(downloader_->record_count(), 0u);
  // No report was queued and no agent connection was opened, because nothing was fetched.
  EXPECT_EQ(downloader_->reporter()->queued(), 0u);
  EXPECT_FALSE(downloader_->reporter()->has_connection());
  EXPECT_TRUE(events_.empty());
}

TEST_F(DownloaderTest, FailedProbeTakesTheJobOutStillRunning) {
  server_.On("/gone", HttpReply::Status(404, "Not Found", ""));
  const std::string list = server_.Url("/gone") + "|" + server_.Url("/other");
  Add(list, "g");
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  ASSERT_TRUE(RunUntil([&] { return Saw(DL_EVENT_JOB_ERROR); }));
  EXPECT_EQ(events_, (Codes{DL_EVENT_JOB_ERROR}));
  // A failed probe reports the file's whole URL list as the text, not the one address that failed.
  EXPECT_EQ(TakeError(), (std::pair<uint32_t, std::string>{DL_ERROR_JOB_FAILED, list}));
  EXPECT_FALSE(downloader_->HoldsJob(job_.get()));
  // The downloader has let the job go, but the job itself is still marked running.
  EXPECT_TRUE(job_->IsRunning());
  EXPECT_EQ(downloader_->record_count(), 0u);
  EXPECT_EQ(downloader_->RemoveJob(job_.get()), DL_RESULT_NETWORK_RESTORED);  // not held: 516
  Settle();
  EXPECT_EQ(agent_.server().accepted(), 0);
}

TEST_F(DownloaderTest, ProgressRecordWhileAFileIsUnderWay) {
  const std::string body = RandomBody(10000, 7);
  const std::string name = std::string(70, 'n');
  // The handler tells the probe from the fetch by the Range header. Only the fetch sends one.
  server_.On("/f", [&](const trxtest::HttpRequestSeen& r) {
    // The probe gets the head alone; the fetch gets 4000 bytes, then the rest when released.
    if (r.Header("Range").empty()) return HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n");
    return HttpReply::Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9999/10000\r\n"
                          "Content-Length: 10000\r\n\r\n" +
                          body.substr(0, 4000))
        .Then(body.substr(4000), true);
  });
  Add(server_.Url("/f"), name);
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  // Runs until the first 4000 bytes are counted. The remaining 6000 wait for Release.
  ASSERT_TRUE(RunUntil([&] { return job_->GetProgressRecord().doneBytes == 4000; }));
  DlJobProgress p = job_->GetProgressRecord();
  EXPECT_EQ(p.totalBytes, 10000u);
  EXPECT_EQ(p.fileCount, 1u);
  EXPECT_EQ(p.filesDone, 0u);
  EXPECT_EQ(p.percent, 40u);
  EXPECT_EQ(p.currentIndex, 0u);
  EXPECT_EQ(p.currentSize, 10000u);
  EXPECT_EQ(p.currentDone, 4000u);
  EXPECT_EQ(p.currentPercent, 40u);
  // The progress name keeps DL_PROGRESS_NAME_SIZE - 1 characters of the 70-character name, 65 in
  // this test.
  EXPECT_EQ(std::string(p.currentName), name.substr(0, 65));
  if (p.elapsedSeconds == 0) {
    // In the first second the speed is 0 and the remaining time is what is left.
    EXPECT_EQ(p.speed, 0u);
    EXPECT_EQ(p.remainingSeconds, 6000);
  } else {
    // Integer speed: 4000 bytes after 3 seconds gives 1333.
    EXPECT_EQ(p.speed, 4000u / p.elapsedSeconds);
  }
  // Two idle seconds, then the rest: the speed is the average since the sizes were known.
  RunPeriods(2);
  server_.Release();
  ASSERT_TRUE(RunUntil([&] { return Saw(DL_EVENT_JOB_COMPLETE); }));
  p = job_->GetProgressRecord();
  EXPECT_GE(p.elapsedSeconds, 2);
  // For example, 10000 bytes over 2 elapsed seconds gives a speed of 5000. The elapsed time runs
  // from the end of the size check.
  EXPECT_EQ(p.speed, 10000u / p.elapsedSeconds);
  EXPECT_EQ(p.remainingSeconds, 0);
  EXPECT_TRUE(dir_.Read(name) == body);
}

TEST_F(DownloaderTest, DestroyedWithAJobUnderWayMakesNoReport) {
  // Three body bytes arrive now. The other seven wait for a Release that never comes.
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").Then("defghij", true));
  Add(server_.Url("/f"), "f", 10);
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  ASSERT_TRUE(RunUntil([&] { return job_->GetProgressRecord().doneBytes == 3; }));
  // The downloader is destroyed with the fetch still under way.
  downloader_.reset();
  Settle();
  // The downloader closed its fetch connection on the way out.
  EXPECT_TRUE(server_.PeerClosed(0));
  EXPECT_EQ(agent_.server().accepted(), 0);
  // The partial file stays on disk with the three bytes it got.
  EXPECT_EQ(dir_.Read("f"), "abc");
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] CPlatFormDownloader Destroy\r\n"), std::string::npos);
}

// An application callback that stops the job from inside an event must not pull the session out
// from under itself.
TEST_F(DownloaderTest, StopFromInsideTheFileDoneEventIsSafe) {
  server_.ServeFile("/a", "aaa");
  server_.ServeFile("/b", "bbb");
  Add(server_.Url("/a"), "a", 3);
  Add(server_.Url("/b"), "b", 3);
  // Statics, because the notify target takes a lambda with no captures.
  static CPlatFormDownloader* target = nullptr;
  static CJob* job = nullptr;
  target = downloader_.get();
  job = job_.get();
  job_->SetNotifyTarget(0, [](uint32_t code, uint32_t, uintptr_t) {
    // The job is removed from inside a's file-done event, while the session is still delivering
    // it.
    if (code == DL_EVENT_FILE_DONE) target->RemoveJob(job);
  }, 0);
  ASSERT_EQ(downloader_->AddJob(job_.get()), DL_RESULT_OK);
  // Runs until the downloader no longer holds the job.
  ASSERT_TRUE(RunUntil([&] { return !downloader_->HoldsJob(job_.get()); }));
  Settle();
  EXPECT_EQ(downloader_->record_count(), 0u);
  // b's size was given, so it had no probe. The stop came before its fetch started, so b was never
  // requested.
  EXPECT_EQ(RequestsFor("/b"), 0);
  EXPECT_EQ(dir_.Read("a"), "aaa");
}

// Entry points run on the application's thread holding the global lock: the session's and the
// report's connections are opened there, and their events come on the library thread.
TEST_F(DownloaderTest, StartAndStopOnTheApplicationThread) {
  const std::string a = RandomBody(50000, 8);
  server_.ServeFile("/a", a);
  server_.On("/b", HttpReply::Stall());
  Add(server_.Url("/a"), "a", a.size());
  Add(server_.Url("/b"), "b", 10);
  auto on_caller_thread = [&](const std::function<void()>& call) {
    // The test thread gives up its hold on lock_ while the caller runs, so the caller thread can
    // take it.
    cpCMutexUnlockAll release(lock_.As<cpCMutex>());
    std::thread caller([&] {
      // The entry point runs with the lock held, as it would on the application's thread.
      cpCMutexLock hold(lock_);
      call();
    });
    caller.join();
  };
  uint32_t started = 0;
  on_caller_thread([&] { started = downloader_->AddJob(job_.get()); });
  EXPECT_EQ(started, DL_RESULT_OK);
  // a is finished and b's stalled request is open before the stop.
  ASSERT_TRUE(RunUntil([&] { return Saw(DL_EVENT_FILE_DONE) && RequestsFor("/b") == 1; }));
  uint32_t stopped = 0;
  on_caller_thread([&] { stopped = downloader_->RemoveJob(job_.get()); });
  EXPECT_EQ(stopped, DL_RESULT_OK);
  ASSERT_TRUE(RunUntil([&] { return agent_.Reports().size() == 1; }));
  // One line, a's bytes. The stalled b brought none.
  ASSERT_EQ(agent_.Reports()[0].size(), 1u);
  EXPECT_EQ(agent_.Reports()[0][0].http_bytes, a.size());
  EXPECT_TRUE(dir_.Read("a") == a);
  EXPECT_EQ(downloader_->record_count(), 0u);
}

}  // namespace
