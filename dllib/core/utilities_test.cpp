// Disk and folder helpers, the service log and the engine folders and launch.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "connection/qos.h"
#include "core/built_in.h"
#include "core/disk_utils.h"
#include "core/engine_launch.h"
#include "core/job_downloader.h"
#include "core/service_log.h"
#include "core/test_data_home.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "testing/wait/bounded_wait.h"
#include "timer/clock.h"

namespace fs = std::filesystem;

namespace {

// Every test here runs under a temporary XDG_DATA_HOME, and the expected paths below are built
// from its root.
const ::testing::Environment* const g_dataHome = ::testing::AddGlobalTestEnvironment(new TestDataHome);

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under the test's data home.
std::string Fresh(const std::string& name) {
  // Removing first clears what an earlier test left under the same name.
  std::string path = TestDataHome::Root() + "/" + name;
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

TEST(DiskUtilsTest, FreeSpaceIsStrictlyMoreThanNeeded) {
  int asked = 0;
  uint64_t free_bytes = 1000;
  // The probe replaces the system query, and asked counts how often HasFreeSpace consults it.
  SetFreeBytesProbeForTesting([&](const std::string&) {
    ++asked;
    return free_bytes;
  });
  struct Case {
    int64_t needed;
    uint64_t free;
    bool want;
  };
  // Needs of zero or less succeed without asking; otherwise free space must exceed the need, so
  // 999 of 1000 passes and 1000 of 1000 fails.
  const Case cases[] = {{0, 0, true}, {-1, 0, true}, {999, 1000, true}, {1000, 1000, false}, {1, 0, false}};
  for (const Case& c : cases) {
    free_bytes = c.free;
    EXPECT_EQ(HasFreeSpace("/anywhere", c.needed), c.want) << c.needed << " of " << c.free;
  }
  EXPECT_EQ(asked, 3);  // needs of 0 and -1 never ask
  // Restores the system query for the checks below.
  SetFreeBytesProbeForTesting(nullptr);

  // The system: a path that does not exist yet is measured by its nearest existing folder.
  uint64_t real = 0;
  GetDriveFreeBytes((TestDataHome::Root() + "/not/yet/made").c_str(), &real);
  EXPECT_GT(real, 0u);
  uint64_t untouched = 5;
  // An empty path leaves the output as it was.
  GetDriveFreeBytes("", &untouched);
  EXPECT_EQ(untouched, 5u);
}

TEST(DiskUtilsTest, MakeDirectoryPathCreatesUpToTheLastSlash) {
  std::string base = Fresh("mkdir");
  EXPECT_TRUE(MakeDirectoryPath((base + "/A/B/").c_str()));
  EXPECT_TRUE(fs::is_directory(base + "/A/B"));
  // Text after the last '/' is a name, not a folder, so only C is made.
  EXPECT_TRUE(MakeDirectoryPath((base + "/C/D").c_str()));
  EXPECT_TRUE(fs::is_directory(base + "/C"));
  EXPECT_FALSE(fs::exists(base + "/C/D"));
  EXPECT_TRUE(MakeDirectoryPath((base + "/A/B").c_str()));  // exists: true at once
  EXPECT_FALSE(MakeDirectoryPath(""));
  EXPECT_FALSE(MakeDirectoryPath(nullptr));
  // A path component of 260 characters makes the call fail.
  EXPECT_FALSE(MakeDirectoryPath((base + "/" + std::string(260, 'l') + "/").c_str()));

  std::ofstream(base + "/file") << "x";  // a file where a folder should go
  // A path that runs through a file cannot become folders.
  EXPECT_FALSE(MakeDirectoryPath((base + "/file/x/").c_str()));
}

TEST(EngineFolderTest, FoldersUnderTheDataHomeOrTheProgramFolder) {
  const std::string root = TestDataHome::Root();
  // With XDG_DATA_HOME set, the publisher and engine folders sit under it.
  EXPECT_EQ(GetAppDataOrExeFolder(), root + "/");
  EXPECT_EQ(GetEngineFolder(), root + "/Halvo/rqDownloader/");
  CGetPath_Halvo paths;
  EXPECT_EQ(paths.GetPublisherFolder(), root + "/Halvo/");
  CBuiltInValues values = BuiltIn();
  values.engineExeName = "engine-under-test";
  {
    CScopedBuiltInValues scoped(values);
    EXPECT_EQ(GetEngineExecutablePath(), root + "/Halvo/rqDownloader/engine-under-test");
  }
  // Leaving the scope brings back the build's executable name.
  EXPECT_EQ(GetEngineExecutablePath(), root + "/Halvo/rqDownloader/" + CBuiltInValues::FromBuild().engineExeName);

  // No data folder of the user's own: the program's folder.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  // With no XDG_DATA_HOME and HOME set to "/", the engine folder falls under the program's own
  // folder.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/", 1);
  std::string program = platform::ProgramFolder();
  EXPECT_EQ(GetEngineFolder(), program + "/Halvo/rqDownloader/");
  // The environment is restored so that later tests again use the private data home.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  EXPECT_FALSE(program.empty());
}

class ServiceLogTest : public ::testing::Test {
 protected:
  ServiceLogTest() {
    // Each log test starts with no engine folder and no kept path, so the path is found again
    // under the private root.
    fs::remove_all(TestDataHome::Root() + "/Halvo");
    ForgetServiceLogPathForTesting();
  }
  std::string Log() { return ReadFile(path_); }

  // The fake clock fixes the time, so every stamp equals the text of 1'700'000'123 seconds built
  // below.
  platform::FakeClock clock_{1'700'000'123'000};
  platform::ScopedClock scoped_{clock_};
  std::string path_ = TestDataHome::Root() + "/Halvo/rqDownloader/config/service.log";
};

TEST_F(ServiceLogTest, LinesCarryTheTimeAndEndInCrLf) {
  char buffer[260];
  GetServiceLogPath(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), path_);
  char small[8];
  GetServiceLogPath(small, sizeof small);
  // Eight bytes hold seven characters and the terminator.
  EXPECT_EQ(std::string(small), path_.substr(0, 7));

  AppendServiceLog("[HiveFetchLib] lost");  // no folder yet: the line is dropped
  EXPECT_FALSE(fs::exists(path_));

  ResetServiceLog();
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(Log(), "");
  AppendServiceLog("[HiveFetchLib] one");
  LogFormat("[HiveFetchLib] Initialize Failed : %d", 517);
  // An inner line break is kept as written; only the end of the line gains \r\n.
  AppendServiceLog("two\nlines");
  std::string big(600, 'b');
  // 600 characters overflow the 512-byte buffer, so LogFormat takes its heap path.
  LogFormat("%s-%d", big.c_str(), 1);

  std::string time = cpGetTimeText(1'700'000'123).GetBuffer();
  ASSERT_EQ(time.size(), 25u);
  // The ctime text ends in a line break, which the log drops.
  time.pop_back();
  std::string want = "[" + time + "] [HiveFetchLib] one\r\n" + "[" + time + "] [HiveFetchLib] Initialize Failed : 517\r\n" +
                     "[" + time + "] two\nlines\r\n" + "[" + time + "] " + big + "-1\r\n";
  EXPECT_EQ(Log(), want);

  ResetServiceLog();
  EXPECT_EQ(Log(), "");
}

TEST_F(ServiceLogTest, DownloaderWritesItsLaunchLine) {
  ResetServiceLog();
  // Only the downloader's construction matters here, because that is what writes the launch line.
  struct Idle : CJobDownloader {
    uint32_t Begin(CJob*) override { return DL_RESULT_OK; }
    void Stop(CJob*) override {}
  } downloader;
  EXPECT_NE(Log().find("] [HiveFetchLib] Launch(3.5.0.2)\r\n"), std::string::npos);
}

// The engine start: a copy of the fake child as the engine (it sends READY=1 and ends), or a
// script that ends once the test lets it.
class RunEngineTest : public ServiceLogTest {
 protected:
  // Each engine test starts with an empty log and the engine paths of the private data home.
  RunEngineTest() {
    ResetServiceLog();
    folder_ = GetEngineFolder();
    exe_ = GetEngineExecutablePath();
  }
  ~RunEngineTest() override { SetEngineReadyTimeoutForTesting(0); }

  void InstallFakeChild() {
    // Owner permissions include execute, so the copy can be started.
    fs::copy_file(TRX_FAKE_CHILD, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms::owner_all);
  }
  void InstallScript(const std::string& body) {
    std::ofstream(exe_) << "#!/bin/sh\n" << body;
    fs::permissions(exe_, fs::perms::owner_all);
  }

  std::string folder_, exe_;
};

// With no file at the engine path, RunEngine returns 0 and logs no start attempt.
TEST_F(RunEngineTest, MissingExecutableStartsNothing) {
  EXPECT_EQ(RunEngine(), 0u);
  EXPECT_NE(Log().find("] [HiveFetchLib] Run Binary (no executable file)\r\n"), std::string::npos);
  EXPECT_EQ(Log().find("Execute"), std::string::npos);
}

TEST_F(RunEngineTest, ReadyEngineIsWaitedFor) {
  InstallFakeChild();
  EXPECT_EQ(RunEngine(), 1u);
  std::string log = Log();
  size_t ok = log.find("] [HiveFetchLib] Execute OK(0)\r\n");
  size_t begin = log.find("] [HiveFetchLib] Begin WFII\r\n");
  size_t end = log.find("] [HiveFetchLib] End WFII\r\n");
  ASSERT_NE(ok, std::string::npos);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(ok, begin);
  EXPECT_LT(begin, end);
}

// A file without execute permission fails to start, and the log line carries the path followed by
// the error.
TEST_F(RunEngineTest, StartFailureIsLoggedWithTheError) {
  std::ofstream(exe_) << "not a program";
  fs::permissions(exe_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RunEngine(), 0u);
  EXPECT_NE(Log().find("] [HiveFetchLib] Execute Fail(3) " + exe_ + ":13\r\n"), std::string::npos) << Log();
}

TEST_F(RunEngineTest, EngineThatNeverGetsReadyStillCounts) {
  std::string pidFile = folder_ + "pid";
  // The script records its pid and sleeps without ever signalling ready; the 100 timeout ends the
  // wait, and the test kills the leftover process.
  InstallScript("echo $$ > '" + pidFile + "'\nexec sleep 60\n");
  SetEngineReadyTimeoutForTesting(100);
  EXPECT_EQ(RunEngine(), 1u);
  EXPECT_NE(Log().find("End WFII"), std::string::npos);
  pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
  kill(pid, SIGKILL);
}

TEST_F(RunEngineTest, WaitEndsWhenTheLibraryIsBeingFinalised) {
  std::string pidFile = folder_ + "pid";
  // Writing to .tmp and then renaming makes the pid file appear only once it is complete, so the
  // reader never sees it half-written.
  InstallScript("echo $$ > '" + pidFile + ".tmp'\nmv '" + pidFile + ".tmp' '" + pidFile + "'\nexec sleep 600\n");
  // A bound beyond the test's own time limit: only finalising can end this wait.
  SetEngineReadyTimeoutForTesting(1000u * 1000u);
  std::thread finalizer([&] {
    // Cancelled also when the engine never shows, so the wait ends either way.
    EXPECT_TRUE(trxtest::WaitUntil([&] { return fs::exists(pidFile); }, std::chrono::seconds(20), "the engine to start"));
    SetEngineReadyWaitCancelled(true);
  });
  EXPECT_EQ(RunEngine(), 1u);
  finalizer.join();
  // The flag is cleared so that later waits in this process are not cancelled at once.
  SetEngineReadyWaitCancelled(false);
  EXPECT_NE(Log().find("] [HiveFetchLib] End WFII\r\n"), std::string::npos);
  // The engine outlives the wait, so the test kills it.
  kill(static_cast<pid_t>(std::stol(ReadFile(pidFile))), SIGKILL);
}

// The script ends only after the other thread writes go, and that thread does so only after taking
// the mutex. If RunEngine kept holding the mutex while it waited, the engine would not end and
// tookLock would stay false.
TEST_F(RunEngineTest, WaitRunsWithoutTheGlobalLock) {
  platform::MessageLoop loop;
  tvSmartPtr lock;
  lock.CreateInstance(CLSID_cpCMutex);
  cpCQoS qos(lock);
  std::string go = folder_ + "go";
  // The engine ends only once another thread has taken the global lock and left the sign.
  InstallScript("while [ ! -e '" + go + "' ]; do sleep 0.01; done\n");
  SetEngineReadyTimeoutForTesting(60000);

  cpCMutex* mutex = lock.As<cpCMutex>();
  cpCMutexLock held(mutex);
  mutex->Lock();  // depth 2, as inside a dispatch inside an operation
  std::atomic<bool> tookLock{false};
  std::thread other([&] {
    cpCMutexLock l(mutex);
    tookLock = true;
    std::ofstream(go) << "go";
  });
  // Returning 1 with tookLock set shows that the mutex was released for the wait.
  EXPECT_EQ(RunEngine(), 1u);
  EXPECT_TRUE(tookLock.load());
  EXPECT_TRUE(mutex->IsHeldByCurrentThread());
  // One unlock leaves the mutex held only if both levels were restored after the wait.
  mutex->Unlock();
  EXPECT_TRUE(mutex->IsHeldByCurrentThread());  // the depth came back whole
  other.join();
}

}  // namespace
