// The engine downloader against the fake engine on loopback: the update that precedes every
// launch, the messages of each job in order, the engine's replies turned into job records and
// events, the relaunch rule, and the whole path from an update that installs the fake engine
// program to a job that program completes.
#include "engine/engine_downloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/job.h"
#include "engine/engine_test_env.h"
#include "engine/update_codes.h"
#include "testing/fake_engine/fake_engine.h"

namespace enginetest {
namespace {

using trxtest::FakeEngine;
using trxtest::ReceivedFrame;

using Frames = std::vector<std::vector<uint8_t>>;

uint32_t U32(const std::vector<uint8_t>& p, size_t at) {
  return p.size() < at + 4 ? 0 : uint32_t{p[at]} | uint32_t{p[at + 1]} << 8 | uint32_t{p[at + 2]} << 16 | uint32_t{p[at + 3]} << 24;
}

// The job manager as the engine downloader sees it; giving the engine up destroys the downloader.
class Owner : public IJobDownloadEventListener {
 public:
  void OnEngineUpdateFile(const char*, uint64_t size) override { Log("update file " + std::to_string(size)); }
  void OnEngineUpdateProgress(const char*, uint64_t) override {
    if (!calls.ends_with("update progress;")) Log("update progress");
  }
  void OnEngineReady() override { Log("ready"); }
  void OnEngineUpdateFailed() override { Log("update failed"); }
  void OnEngineUnavailable() override {
    Log("unavailable");
    downloader->reset();
  }
  void OnEngineJobFailed(DlJob job) override { Log("job failed " + std::to_string(job)); }
  void OnPathAccessFailed(uint32_t kind) override { Log("path failed " + std::to_string(kind)); }
  void OnEngineState(uint32_t value) override { Log("state " + std::to_string(value)); }
  void Log(const std::string& s) { calls += s + ";"; }
  std::string calls;
  std::unique_ptr<CEngineDownloader>* downloader = nullptr;
};

// A job with its events written down as "513;515;...".
struct TestJob {
  TestJob(uint32_t id, const char* name) : job(id, id + 1) {
    job.SetName(name);
    job.SetNotifyTarget(0, &OnEvent, reinterpret_cast<uintptr_t>(this));
  }
  static void OnEvent(uint32_t code, uint32_t, uintptr_t user) {
    reinterpret_cast<TestJob*>(user)->events += std::to_string(code) + ";";
  }
  void Add(const std::string& name, int64_t size = 100, const std::string& url = "http://cdn/f") {
    ASSERT_EQ(job.AddFile(url.c_str(), "/dl/game", name.c_str(), size, 7, 0), DL_RESULT_OK);
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    while (job.QueuedErrorCount() > 0) {
      char text[256] = {};
      DlJobError e{0, text};
      job.TakeError(&e);
      out.push_back(std::to_string(e.code) + (text[0] ? std::string(" ") + text : ""));
    }
    return out;
  }
  CJob job;
  std::string events;
};

class EngineDownloaderTest : public EngineTestEnv {
 protected:
  EngineDownloaderTest() { owner_.downloader = &downloader_; }
  ~EngineDownloaderTest() override { downloader_.reset(); }

  // The update host answers 404 for the manifest: three failed tries keep the success flag, no
  // engine is installed, so the launcher reports the engine ready at once and the downloader
  // connects to the in-process fake engine.
  void StartWithEngine(bool script = true) {
    if (script) engine_.ScriptAcceptAndFinish(900);
    ASSERT_EQ(engine_.Listen(engine_port()), engine_port());
    downloader_ = std::make_unique<CEngineDownloader>(&owner_);
    ASSERT_TRUE(PumpUntil([&] { return downloader_->IsConnected(); })) << owner_.calls;
  }
  CEngineDownloader* d() { return downloader_.get(); }
  std::vector<uint16_t> Ids(int connection = -1) {
    std::vector<uint16_t> ids;
    for (const ReceivedFrame& f : engine_.server().frames()) {
      if (connection < 0 || f.connection == connection) ids.push_back(f.id);
    }
    return ids;
  }
  size_t FrameCount() { return engine_.server().frames().size(); }
  bool Sent(uint16_t id) {
    for (const ReceivedFrame& f : engine_.server().frames()) {
      if (f.id == id) return true;
    }
    return false;
  }
  void EngineSends(const std::vector<uint8_t>& frame, int connection = 0) { engine_.server().Send(connection, frame); }
  // The frames the engine received after the first `before`, up to a tag sent now as a marker:
  // what the downloader sent in between, in order.
  std::vector<uint16_t> SentSince(size_t before) {
    d()->SetTag("marker");
    EXPECT_TRUE(PumpUntil([&] { return FrameCount() > before && engine_.server().frames().back().id == 12; }));
    std::vector<uint16_t> ids = Ids();
    return std::vector<uint16_t>(ids.begin() + static_cast<long>(before), ids.end() - 1);
  }

  FakeEngine engine_;
  Owner owner_;
  std::unique_ptr<CEngineDownloader> downloader_;
};

TEST(SpeedSamplerTest, MeanOverTheLastTenSecondsOfSamples) {
  SpeedSampler s;
  EXPECT_EQ(s.Mean(), 0);
  s.Add(100, 10);
  s.Add(105, 20);
  EXPECT_EQ(s.Mean(), 15);
  s.Add(112, 40);  // 112 - 100 > 10: the first no longer counts
  EXPECT_EQ(s.Mean(), 30);
  s.Add(0, 1000);  // stamped 0: never counts; the others are "later" than it and all count
  EXPECT_EQ(s.Mean(), (10 + 20 + 40) / 3);
  s.Reset();
  for (int i = 1; i <= 12; ++i) s.Add(50, i);  // the ring keeps the last ten
  EXPECT_EQ(s.Mean(), (3 + 12) * 10 / 2 / 10);
  s.Add(40, 7);  // older than the newest: counts, as do those stamped later
  EXPECT_EQ(s.Mean(), (4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 7) / 10);
}

TEST_F(EngineDownloaderTest, JobsAddedBeforeTheEngineIsUpGoOutInOrderOnceConnected) {
  engine_.ScriptAcceptAndFinish(900);
  ASSERT_EQ(engine_.Listen(engine_port()), engine_port());
  downloader_ = std::make_unique<CEngineDownloader>(&owner_);
  d()->SetTag("frostgleam");
  TestJob first(0, "first"), second(1, "second");
  first.Add("a.bin");
  first.Add("b.bin");
  first.job.SetCode("ABCDE");
  first.job.SetEngineFlag();
  second.Add("c.bin");
  second.job.SetHighSpeed(0);
  EXPECT_EQ(d()->AddJob(&first.job), DL_RESULT_OK);
  EXPECT_EQ(d()->AddJob(&second.job), DL_RESULT_OK);
  EXPECT_TRUE(d()->pending().empty());
  ASSERT_TRUE(PumpUntil([&] { return second.events.find("516;") != std::string::npos; })) << owner_.calls;
  EXPECT_EQ(owner_.calls, "ready;");
  EXPECT_EQ(d()->launch_count(), 1);
  // The tag first, then each job's messages together, in the order the jobs were added.
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{12, 1, 0, 17, 14, 0, 14}));
  const auto& frames = engine_.server().frames();
  EXPECT_EQ(FakeEngine::DecodeTag(frames[0].payload), "frostgleam");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[1].payload.data())), "ABC");
  EXPECT_EQ(frames[2].payload[0], kEngineSpeedHigh);
  EXPECT_EQ(frames[5].payload[0], kEngineSpeedNormal);
  const auto orders = engine_.JobOrders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].job_name, "first");
  ASSERT_EQ(orders[0].files.size(), 2u);
  EXPECT_EQ(orders[0].files[1].index, 1u);
  EXPECT_EQ(orders[0].files[1].flag, 7);
  EXPECT_EQ(orders[0].files[1].size, 100);
  EXPECT_EQ(orders[0].files[1].folder, "/dl/game/");
  EXPECT_EQ(orders[0].files[1].name, "b.bin");
  EXPECT_EQ(orders[0].files[1].urls, "http://cdn/f");
  // Accepted (size), two files done, then complete with a last progress.
  EXPECT_EQ(first.events, "513;515;515;514;516;");
  EXPECT_EQ(second.events, "513;515;514;516;");
  EXPECT_EQ(first.job.GetEngineHandle(), 900u);
  EXPECT_TRUE(d()->pending().empty());
  EXPECT_TRUE(d()->HeldJobs().empty());
  DlJobResult result{};
  first.job.TakeResult(&result);
  EXPECT_EQ(result.fileCount, 2u);
  EXPECT_EQ(result.value1, 2u);
  EXPECT_EQ(result.value2, 0u);
  DlFileDoneRecord done{};
  first.job.TakeFileDone(&done);
  EXPECT_STREQ(done.text, "http://cdn/f,/dl/game/a.bin");
}

TEST_F(EngineDownloaderTest, ALongFileListGoesInPieces) {
  StartWithEngine();
  struct Case {
    int entries;
    std::vector<uint16_t> first_ids;
    size_t frames;
  } cases[] = {
      // 41 + 244 x 532 = 129849 bytes: one message; 41 + 245 x 532 = 130381: begin, entries, end.
      {244, {0, 14}, 2},
      {245, {0, 19, 20}, 2 + 245 + 1},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    TestJob job(id++, "big");
    for (int i = 0; i < c.entries; ++i) job.Add("f" + std::to_string(i), 1, "u");
    EXPECT_EQ(CEngineDownloader::FileListSize(job.job), 41u + 532u * c.entries);
    const size_t before = FrameCount();
    ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
    ASSERT_TRUE(PumpUntil([&] { return job.events.find("516;") != std::string::npos; }));
    std::vector<uint16_t> ids = Ids();
    ids.erase(ids.begin(), ids.begin() + static_cast<long>(before));
    ASSERT_EQ(ids.size(), c.frames) << c.entries;
    EXPECT_TRUE(std::equal(c.first_ids.begin(), c.first_ids.end(), ids.begin())) << c.entries;
    EXPECT_EQ(ids.back(), c.entries == 244 ? 14 : 21);
    EXPECT_EQ(engine_.JobOrders().back().files.size(), static_cast<size_t>(c.entries));
  }
}

TEST_F(EngineDownloaderTest, BeginRefusesAPendingJobAndAnyWhileOffline) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const ReceivedFrame&) { return Frames{}; });
  StartWithEngine(false);
  TestJob job(0, "j");
  job.Add("a.bin");
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_EQ(d()->pending().size(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return engine_.JobOrders().size() == 1; }));
  const size_t sent = FrameCount();
  EXPECT_EQ(d()->Begin(&job.job), DL_RESULT_FAILED);
  d()->OnUpdateHostUnreachable();
  EXPECT_TRUE(d()->IsOffline());
  TestJob other(1, "k");
  other.Add("b.bin");
  EXPECT_EQ(d()->Begin(&other.job), DL_RESULT_OFFLINE);
  EXPECT_EQ(job.Errors(), std::vector<std::string>{"515"});  // every held job hears of it
  EXPECT_EQ(d()->pending().size(), 1u);
  EXPECT_TRUE(SentSince(sent).empty());
}

TEST_F(EngineDownloaderTest, AJobThatCannotBeToldWholeFailsWithoutBeingSent) {
  StartWithEngine();
  TestJob job(0, "long");
  // The engine's folder field holds 259 characters: a cut folder would be another folder.
  const std::string folder = "/dl/" + std::string(300, 'd') + "/";
  ASSERT_EQ(job.job.AddFile("http://cdn/f", folder.c_str(), "a.bin", 1, 0, 0), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return FrameCount() == 1; }));  // the tag
  const size_t sent = FrameCount();
  EXPECT_EQ(d()->AddJob(&job.job), DL_RESULT_FAILED);
  EXPECT_EQ(job.Errors(), std::vector<std::string>{"517"});
  EXPECT_TRUE(d()->HeldJobs().empty());
  EXPECT_TRUE(d()->pending().empty());
  EXPECT_TRUE(SentSince(sent).empty());
}

TEST_F(EngineDownloaderTest, RefusedJobFailsAndStaysWithNoDownloader) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const ReceivedFrame& f) {
    return Frames{FakeEngine::JobRefused(U32(f.payload, 0), "no room")};
  });
  StartWithEngine(false);
  TestJob job(3, "j");
  job.Add("a.bin");
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return job.events == "517;"; }));
  EXPECT_EQ(job.Errors(), std::vector<std::string>{"517 no room"});
  EXPECT_TRUE(d()->HeldJobs().empty());
  EXPECT_TRUE(d()->pending().empty());
  EXPECT_EQ(owner_.calls, "ready;");
}

TEST_F(EngineDownloaderTest, JobEndedWithFailedFilesMovesToPlainHttp) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const ReceivedFrame& f) {
    const uint32_t id = U32(f.payload, 0);
    return Frames{FakeEngine::JobAccepted(id, 77, 1, 100), FakeEngine::JobFinished(id, 77, 0, 1)};
  });
  StartWithEngine(false);
  TestJob job(4, "j");
  job.Add("a.bin");
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return owner_.calls.find("job failed") != std::string::npos; }));
  EXPECT_EQ(owner_.calls, "ready;job failed 5;");
  EXPECT_EQ(job.events, "513;517;");
  EXPECT_EQ(job.Errors(), std::vector<std::string>{"518"});
  EXPECT_TRUE(d()->HeldJobs().empty());
  EXPECT_FALSE(d()->HasJobTimer());
}

TEST_F(EngineDownloaderTest, EngineRepliesBecomeJobRecords) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const ReceivedFrame& f) {
    return Frames{FakeEngine::JobAccepted(U32(f.payload, 0), 50, 5, 5000)};
  });
  StartWithEngine(false);
  TestJob first(0, "first"), second(1, "second");
  for (const char* n : {"one", "two", "three", "four", "a-name-longer-than-sixty-five-characters-is-cut-in-the-record-xyz"}) {
    first.Add(n, 1000);
  }
  second.Add("x");
  ASSERT_EQ(d()->AddJob(&first.job), DL_RESULT_OK);
  ASSERT_EQ(d()->AddJob(&second.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return second.events == "513;"; }));
  EXPECT_EQ(first.job.GetEngineHandle(), 50u);

  // Progress: files done 7 of a job of 5 entries names the last entry.
  EngineSends(FakeEngine::Progress(0, 50, 5, 7, 5000, 3000, 400, {{1000, 250, 100, "x"}}));
  // A progress for the wrong engine handle is ignored.
  EngineSends(FakeEngine::Progress(0, 51, 5, 1, 5000, 1, 1, {}));
  EngineSends(FakeEngine::DiskNotice(0, 50, 1, "full"));
  EngineSends(FakeEngine::DiskNotice(0, 50, 2, "other"));
  EngineSends(FakeEngine::NetworkLost());
  EngineSends(FakeEngine::NetworkRestored());
  EngineSends(FakeEngine::ResumeQuestion(1));
  EngineSends(FakeEngine::EngineState(3));
  EngineSends(FakeEngine::FileDoneFinal(0, 50, "/dl/game/one", "/dl/game/final-one", "src"));
  EngineSends(FakeEngine::FileDoneFinal(0, 50, "/dl/game/two", "", "src"));
  ASSERT_TRUE(PumpUntil([&] { return first.events.ends_with("515;515;"); }));
  const DlJobProgress& p = first.job.GetProgressRecord();
  EXPECT_EQ(p.totalBytes, 5000u);
  EXPECT_EQ(p.doneBytes, 3000u);
  EXPECT_EQ(p.fileCount, 5u);
  EXPECT_EQ(p.filesDone, 7u);
  EXPECT_EQ(p.percent, 60u);
  EXPECT_EQ(p.currentIndex, 4u);
  EXPECT_EQ(std::string(p.currentName), std::string("a-name-longer-than-sixty-five-characters-is-cut-in-the-record-xyz").substr(0, 65));
  EXPECT_EQ(p.currentSize, 1000u);
  EXPECT_EQ(p.currentDone, 250u);
  EXPECT_EQ(p.currentPercent, 25u);
  // Elapsed 0 stamps the samples 0, which never count: speeds 0, counted as 1 in the division.
  EXPECT_EQ(p.speed, 0u);
  EXPECT_EQ(p.remainingSeconds, 2000);
  EXPECT_EQ(p.currentRemainingSeconds, 750);
  // Disk full (kind 1 only), network notices on the first pending job only.
  EXPECT_EQ(first.Errors(), (std::vector<std::string>{"513", "515", "516"}));
  EXPECT_TRUE(second.Errors().empty());
  EXPECT_EQ(second.events, "513;524;");
  EXPECT_EQ(owner_.calls, "ready;state 3;");
  DlFileDoneRecord done{};
  first.job.TakeFileDone(&done);
  EXPECT_STREQ(done.text, "src,/dl/game/final-one");
  first.job.TakeFileDone(&done);
  EXPECT_STREQ(done.text, "src,/dl/game/two");

  // The answer to the question and a stop go to the engine with the handles it gave.
  const size_t before = FrameCount();
  EXPECT_EQ(d()->AnswerResume(&second.job, 1, 0), DL_RESULT_OK);
  EXPECT_EQ(d()->RemoveJob(&first.job), DL_RESULT_OK);
  EXPECT_EQ(d()->pending().size(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return FrameCount() == before + 2; }));
  const ReceivedFrame& answer = engine_.server().frames()[before];
  EXPECT_EQ(answer.id, 18);
  EXPECT_EQ(U32(answer.payload, 0), 50u);
  EXPECT_EQ(U32(answer.payload, 4), 1u);
  EXPECT_EQ(answer.payload[8], 1);
  EXPECT_EQ(answer.payload[9], 0);
  const ReceivedFrame& stop = engine_.server().frames()[before + 1];
  EXPECT_EQ(stop.id, 3);
  EXPECT_EQ(U32(stop.payload, 0), 0u);
  EXPECT_EQ(U32(stop.payload, 4), 50u);
}

TEST_F(EngineDownloaderTest, SpeedsAreMeansOfTheSamplesByElapsedTime) {
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const ReceivedFrame& f) {
    return Frames{FakeEngine::JobAccepted(U32(f.payload, 0), 50, 1, 10000)};
  });
  StartWithEngine(false);
  TestJob job(0, "j");
  job.Add("a", 10000);
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return job.events == "513;"; }));
  auto progress = [&](uint64_t elapsed, uint32_t speed, uint32_t file_speed) {
    std::vector<uint8_t> frame = FakeEngine::Progress(0, 50, 1, 0, 10000, 1000, speed, {{10000, 1000, file_speed, "a"}});
    // The fake engine sends elapsed 0: the seconds sit at payload offset 44, after the 14-byte header.
    for (int i = 0; i < 8; ++i) frame[14 + 44 + i] = static_cast<uint8_t>(elapsed >> (8 * i));
    EngineSends(frame);
  };
  progress(100, 100, 10);
  progress(105, 300, 30);
  progress(112, 500, 50);
  ASSERT_TRUE(PumpUntil([&] { return job.job.GetProgressRecord().elapsedSeconds == 112; }));
  const DlJobProgress& p = job.job.GetProgressRecord();
  EXPECT_EQ(p.speed, 400u);  // 112 - 100 > 10: only the last two
  EXPECT_EQ(p.remainingSeconds, 9000 / 400);
  EXPECT_EQ(p.currentSpeed, 40);
  EXPECT_EQ(p.currentRemainingSeconds, 9000 / 40);
}

TEST_F(EngineDownloaderTest, ACloseRelaunchesTheEngineAndBeginsHeldJobsAgain) {
  StartWithEngine(false);
  engine_.server().On(FakeEngine::kFileListCategory, 14, [](const ReceivedFrame& f) {
    return Frames{FakeEngine::JobAccepted(U32(f.payload, 0), 60, 1, 100)};
  });
  TestJob job(0, "j");
  job.Add("a");
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return job.events == "513;"; }));
  const int manifests = CountRequests("/update/VTU_updater.xml");
  clock_.Advance(10000);
  engine_.server().CloseConnection(0);
  // The update runs again before the new connection; the job is sent again on it.
  ASSERT_TRUE(PumpUntil([&] { return engine_.server().accepted() == 2 && engine_.JobOrders().size() == 2; }));
  EXPECT_EQ(d()->launch_count(), 2);
  EXPECT_EQ(CountRequests("/update/VTU_updater.xml"), manifests + 3);
  EXPECT_EQ(Ids(1).front(), 12);  // the tag opens every connection
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] localClosed()\r\n"), std::string::npos);
  EXPECT_EQ(owner_.calls, "ready;ready;");

  // A connection that lived more than 30 seconds starts the count again.
  ASSERT_TRUE(PumpUntil([&] { return d()->pending().size() == 1 && d()->connected_at() > 0; }));
  clock_.Advance(31000);
  engine_.server().CloseConnection(1);
  ASSERT_TRUE(PumpUntil([&] { return engine_.server().accepted() == 3; }));
  EXPECT_EQ(d()->launch_count(), 1);
}

TEST_F(EngineDownloaderTest, TheLaunchCountStartsAgainOnlyAfterAConnectionOlderThanThirtySeconds) {
  downloader_ = std::make_unique<CEngineDownloader>(&owner_);
  // What the engine layer reports, step by step: {seconds passed, connected first?, count after}.
  struct Step {
    int64_t advance;
    bool connected;
    int32_t count;
  } steps[] = {
      {0, true, 2},    // three connections that each close after 10 seconds...
      {10, true, 3},
      {10, true, 4},
      {40, true, 1},   // ...then one that lived 40: the count starts again
      {40, false, 2},  // a failed attempt long after: connected-at was cleared with the count
      {10, true, 3},   // a connection of 10 seconds, then attempts that fail:
      {10, false, 4},  //   20 seconds after it began: no reset yet
      {11, false, 1},  //   31 seconds after it began: the count starts again, once
      {1, false, 2},
  };
  ASSERT_EQ(d()->launch_count(), 1);
  for (const Step& step : steps) {
    if (step.connected) d()->OnConnected(nullptr);
    clock_.Advance(static_cast<uint32_t>(step.advance * 1000));
    d()->OnClosed(nullptr);
    ASSERT_NE(downloader_, nullptr);
    EXPECT_EQ(d()->launch_count(), step.count) << step.advance;
  }
}

TEST_F(EngineDownloaderTest, AnEngineThatNeverAnswersIsGivenUpAfterSixLaunches) {
  // Nothing listens on the engine port: every connect is refused and closes.
  downloader_ = std::make_unique<CEngineDownloader>(&owner_);
  TestJob job(0, "j");
  job.Add("a");
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return downloader_ == nullptr; }, 20000)) << owner_.calls;
  EXPECT_EQ(owner_.calls, "ready;ready;ready;ready;ready;ready;unavailable;");
  EXPECT_EQ(CountRequests("/update/VTU_updater.xml"), 18);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[HiveFetchLib] CEngineDownloader MaxTry Over\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] CEngineDownloader Destroy\r\n"), std::string::npos);
}

TEST_F(EngineDownloaderTest, AFailedUpdateGivesTheEngineUp) {
  ServeManifest("<update><file><rqDownload ver=\"1\"/></file></update>");  // no url: code 3
  downloader_ = std::make_unique<CEngineDownloader>(&owner_);
  ASSERT_TRUE(PumpUntil([&] { return downloader_ == nullptr; }, 20000)) << owner_.calls;
  EXPECT_EQ(owner_.calls, "update failed;unavailable;");
}

TEST_F(EngineDownloaderTest, EngineFilesThatCannotBeUnpackedGiveTheEngineUp) {
  Publish("e.rar", EnginePackage(true, trxtest::FakeEngineProgramBytes()));
  ServeManifest("<update><file><rqDownload ver=\"1\" url=\"" + PackageUrl("e.rar") + "\" hash=\"" +
                HashUrl("e.rar") + "\"/></file></update>");
  downloader_ = std::make_unique<CEngineDownloader>(&owner_);
  ASSERT_TRUE(PumpUntil([&] { return downloader_ == nullptr; }, 20000)) << owner_.calls;
  EXPECT_EQ(owner_.calls, "update file " + std::to_string(EnginePackage(true, trxtest::FakeEngineProgramBytes()).size()) +
                              ";update progress;path failed 1;unavailable;");
}

TEST_F(EngineDownloaderTest, UpdateInstallsAndStartsTheEngineThatThenCompletesAJob) {
  const std::string program = trxtest::FakeEngineProgramBytes();
  ASSERT_FALSE(program.empty());
  Publish("engine.7z", EnginePackage(false, program));
  ServeManifest("<update><file><rqDownload ver=\"" + trxtest::FakeEngineProgramVersion() + "\" url=\"" +
                PackageUrl("engine.7z") + "\" hash=\"" + HashUrl("engine.7z") + "\"/></file></update>");
  const std::filesystem::path engine_log = data_.path() / "engine_jobs.log";
  ScopedEnv log_env(trxtest::kFakeEngineLogVariable, engine_log.string());
  downloader_ = std::make_unique<CEngineDownloader>(&owner_);
  TestJob job(0, "frostgleam");
  job.Add("client.bin", 4096);
  job.Add("setup.exe", 2048);
  ASSERT_EQ(d()->AddJob(&job.job), DL_RESULT_OK);
  ASSERT_TRUE(PumpUntil([&] { return job.events.find("516;") != std::string::npos; }, 20000)) << owner_.calls;
  // The started program itself answered the job (its log is written before its replies go out).
  EXPECT_EQ(ReadText(engine_log), "job " + std::to_string(job.job.GetJobId()) + " frostgleam: 2 files reported done\n");
  EXPECT_TRUE(owner_.calls.starts_with("update file ")) << owner_.calls;
  EXPECT_TRUE(owner_.calls.ends_with("update progress;ready;")) << owner_.calls;
  EXPECT_EQ(GetFileVersionText(ExePath()), trxtest::FakeEngineProgramVersion());
  EXPECT_EQ(job.events, "513;515;515;514;516;");
  EXPECT_TRUE(d()->HeldJobs().empty());
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[HiveFetchLib] Patch Success\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] Execute OK(0)\r\n"), std::string::npos);
}

}  // namespace
}  // namespace enginetest
