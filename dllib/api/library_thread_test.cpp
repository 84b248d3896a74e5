#include "api/library_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/job_manager.h"
#include "api/library_thread_test_support.h"
#include "connection/qos.h"
#include "core/built_in.h"
#include "core/engine_launch.h"
#include "testing/socket/closed_port.h"
#include "testing/wait/bounded_wait.h"
#include "timer/timer_manager.h"

namespace {

using dlapitest::CallbackRecorder;
using dlapitest::ClearServiceLog;
using dlapitest::Event;
using dlapitest::EventWindow;
using dlapitest::ServiceLogLines;
using namespace std::chrono_literals;

// Bound of a wait for another thread's progress: generous, since nothing here waits for time to
// pass, only for threads to be scheduled.
constexpr auto kProgressBound = 20s;

bool LogHas(const std::string& text) {
  auto lines = ServiceLogLines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Holds the first thread that comes to it until the test lets it go; later ones pass. Shared
// with the held thread, which may still be waking when the test ends.
class Gate {
 public:
  void Hold() {
    std::unique_lock lock(mutex_);
    if (held_ || released_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kProgressBound, [&] { return released_; });
  }
  ::testing::AssertionResult WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kProgressBound, [&] { return held_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no thread came to the gate";
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Holds the first thread that comes to a test hook of the library thread until the test lets it
// go; the hook is removed with the gate.
class HookGate {
 public:
  using SetHook = void (*)(std::function<void()>);
  explicit HookGate(SetHook set) : set_(set), gate_(std::make_shared<Gate>()) {
    set_([gate = gate_] { gate->Hold(); });
  }
  ~HookGate() {
    gate_->Release();
    set_(nullptr);
  }
  HookGate(const HookGate&) = delete;
  HookGate& operator=(const HookGate&) = delete;
  ::testing::AssertionResult WaitUntilHeld() { return gate_->WaitUntilHeld(); }
  void Release() { gate_->Release(); }

 private:
  SetHook set_;
  std::shared_ptr<Gate> gate_;
};

class LibraryThreadTest : public ::testing::Test {
 protected:
  // The log's folder comes with the first initialisation; lines written before it are lost.
  void SetUp() override {
    // The engine update starts with the library: keep it on loopback, where nothing answers.
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.engineManifestUrl = "http://127.0.0.1:1/update/VTU_updater.xml";
    values.agentHost = "127.0.0.1";
    builtIns_ = std::make_unique<CScopedBuiltInValues>(values);
    ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
    DlFinalize();
    ClearServiceLog();
  }
  void TearDown() override {
    DlFinalize();
    SetLibraryThreadBoundsForTesting(0, 0);
    builtIns_.reset();
  }
  std::unique_ptr<CScopedBuiltInValues> builtIns_;
};

TEST_F(LibraryThreadTest, InitializesAndFinalizesAgainAndAgain) {
  EventWindow window;
  for (uintptr_t user : {uintptr_t{7}, uintptr_t{0}, ~uintptr_t{0}}) {
    ASSERT_EQ(DlInitialize(window.id(), nullptr, user), DL_RESULT_OK);
    EXPECT_NE(g_libraryThread.load(), nullptr);
    EXPECT_NE(EntryManagerForTesting(), nullptr);
    EXPECT_EQ(g_libraryRunFlag.load(), 1u);
    EXPECT_EQ(DlGetUserValue(), user);
    EXPECT_TRUE(LogHas("[HiveFetchLib] Initialize"));
    // The second start changes nothing, the user value included.
    EXPECT_EQ(DlInitialize(0, nullptr, 99), DL_RESULT_ALREADY_INITIALIZED);
    EXPECT_EQ(DlGetUserValue(), user);

    EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
    EXPECT_EQ(g_libraryThread.load(), nullptr);
    EXPECT_EQ(g_libraryRunFlag.load(), 0u);
    EXPECT_EQ(DlGetUserValue(), 0u);
    auto lines = ServiceLogLines();
    auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    EXPECT_LT(at("[HiveFetchLib] Finalize Begin"), at("[HiveFetchLib] Exit GetMessage Loop"));
    EXPECT_LT(at("[HiveFetchLib] Exit GetMessage Loop"), at("[HiveFetchLib] Destroy JobManager"));
    EXPECT_LT(at("[HiveFetchLib] Destroy JobManager"), at("[HiveFetchLib] Finalize End"));
    EXPECT_LT(at("[HiveFetchLib] Finalize End"), static_cast<ptrdiff_t>(lines.size()));
  }
}

TEST_F(LibraryThreadTest, RunElevatedFlagIsKeptForTheEngineStart) {
  ASSERT_EQ(DlInitializeEx(0, nullptr, 0, 0), DL_RESULT_OK);
  EXPECT_EQ(g_runElevated, 0u);
  DlFinalize();
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  EXPECT_EQ(g_runElevated, 1u);
}

TEST_F(LibraryThreadTest, EveryInitialisationEmptiesTheServiceLog) {
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  DlFinalize();
  ASSERT_TRUE(LogHas("[HiveFetchLib] Finalize End"));
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  EXPECT_FALSE(LogHas("[HiveFetchLib] Finalize End"));
  EXPECT_TRUE(LogHas("[HiveFetchLib] Initialize"));
}

TEST_F(LibraryThreadTest, FinalizeWithoutInitializeSucceedsAndLogsItsBeginAndEnd) {
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_EQ(ServiceLogLines(),
            (std::vector<std::string>{"[HiveFetchLib] Finalize Begin", "[HiveFetchLib] Finalize End"}));
}

TEST_F(LibraryThreadTest, EntryPointsRefuseWhileTheLibraryIsNotInitialised) {
  DlJob job = 1;
  uint64_t size = 77;
  DlDataBuffer buffer{nullptr, 0};
  DlJobProgress progress{};
  DlJobSizeInfo sizeInfo{};
  DlFileDoneRecord fileDone{};
  DlJobResult result{};
  uint32_t length = 0;
  DlJobError error{};
  const std::vector<std::pair<const char*, uint32_t>> cases = {
      {"DlFetchData", DlFetchData("http://127.0.0.1/")},
      {"DlGetFetchedDataSize", DlGetFetchedDataSize(&size)},
      {"DlGetFetchedData", DlGetFetchedData(&buffer)},
      {"DlAddSizeCheckUrl", DlAddSizeCheckUrl("http://127.0.0.1/a")},
      {"DlStartSizeCheck", DlStartSizeCheck()},
      {"DlGetSizeCheckTotal", DlGetSizeCheckTotal(&size)},
      {"DlSetEngineTag", DlSetEngineTag("tag")},
      {"DlCreateJob", DlCreateJob(&job, "", "name")},
      {"DlSetJobEngineFlag", DlSetJobEngineFlag(1)},
      {"DlAddJobFile", DlAddJobFile(1, "http://127.0.0.1/a", "/tmp/", "", 0xFFFFFFFFu, -1, 1)},
      {"DlStartJob", DlStartJob(1, 1)},
      {"DlStopJob", DlStopJob(1, 0)},
      {"DlDeleteJob", DlDeleteJob(1)},
      {"DlGetJobProgress", DlGetJobProgress(1, &progress)},
      {"DlGetJobSizeInfo", DlGetJobSizeInfo(1, &sizeInfo)},
      {"DlGetJobFileDone", DlGetJobFileDone(1, &fileDone)},
      {"DlGetJobResult", DlGetJobResult(1, &result)},
      {"DlGetJobErrorLength", DlGetJobErrorLength(1, &length)},
      {"DlGetJobError", DlGetJobError(1, &error)},
      {"DlAnswerResume", DlAnswerResume(1, 1, 0)},
      {"DlGetJobBytesNeeded", DlGetJobBytesNeeded(0, &size)},
  };
  for (const auto& [name, got] : cases) EXPECT_EQ(got, DL_RESULT_FAILED) << name;
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(job, 1u);
  EXPECT_EQ(DlGetUserValue(), 0u);
}

TEST_F(LibraryThreadTest, JobEntryPointsRefuseHandleZero) {
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  DlJob job = DL_NO_JOB;
  ASSERT_EQ(DlCreateJob(&job, "", "real"), DL_RESULT_OK);  // a job exists; 0 still names none
  DlJobProgress progress{};
  DlJobSizeInfo sizeInfo{};
  DlFileDoneRecord fileDone{};
  DlJobResult result{};
  uint32_t length = 0;
  DlJobError error{};
  const std::vector<std::pair<const char*, uint32_t>> cases = {
      {"DlSetJobEngineFlag", DlSetJobEngineFlag(0)},
      {"DlAddJobFile", DlAddJobFile(0, "http://127.0.0.1/a", "/tmp/", "", 1, 0, 1)},
      {"DlStartJob", DlStartJob(0, 1)},
      {"DlStopJob", DlStopJob(0, 0)},
      {"DlDeleteJob", DlDeleteJob(0)},
      {"DlGetJobProgress", DlGetJobProgress(0, &progress)},
      {"DlGetJobSizeInfo", DlGetJobSizeInfo(0, &sizeInfo)},
      {"DlGetJobFileDone", DlGetJobFileDone(0, &fileDone)},
      {"DlGetJobResult", DlGetJobResult(0, &result)},
      {"DlGetJobErrorLength", DlGetJobErrorLength(0, &length)},
      {"DlGetJobError", DlGetJobError(0, &error)},
      {"DlAnswerResume", DlAnswerResume(0, 1, 0)},
  };
  for (const auto& [name, got] : cases) EXPECT_EQ(got, DL_RESULT_FAILED) << name;
  // Handle 0 reads as a job without a total: the size check's total, and there is none.
  uint64_t bytes = 3;
  EXPECT_EQ(DlGetJobBytesNeeded(0, &bytes), DL_RESULT_FAILED);
  EXPECT_EQ(bytes, 3u);
  // The size check's total before any size check: no failure, output untouched.
  EXPECT_EQ(DlGetSizeCheckTotal(&bytes), DL_RESULT_OK);
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(DlStartSizeCheck(), DL_RESULT_FAILED);
}

TEST_F(LibraryThreadTest, FreeSpaceCheckNeedsNoInitialisation) {
  const std::string& home = dlapitest::DataHome();
  EXPECT_EQ(DlCheckFreeSpace(home.c_str(), 0, 0), DL_RESULT_OK);
  EXPECT_EQ(DlCheckFreeSpace(home.c_str(), 0xFFFFFFFFu, -1), DL_RESULT_OK);     // -1: nothing needed
  EXPECT_EQ(DlCheckFreeSpace(home.c_str(), 0, 0x7FFFFFFF), DL_RESULT_FAILED);   // 8 EiB
  EXPECT_EQ(DlCheckFreeSpace(home.c_str(), 1, 0), DL_RESULT_OK);
  EXPECT_EQ(DlCheckFreeSpace(nullptr, 1, 0), DL_RESULT_FAILED);
}

TEST_F(LibraryThreadTest, StartThatTimesOutFailsAndKeepsTheLibraryTakenUntilFinalize) {
  HookGate gate(SetLibraryThreadStartHookForTesting);
  SetLibraryThreadBoundsForTesting(20, 0);
  EXPECT_EQ(DlInitialize(0, nullptr, 5), DL_RESULT_FAILED);
  EXPECT_TRUE(LogHas("[HiveFetchLib] Initialize Failed : 517"));
  EXPECT_EQ(DlGetUserValue(), 5u);
  EXPECT_NE(g_libraryThread.load(), nullptr);
  EXPECT_EQ(DlInitialize(0, nullptr, 6), DL_RESULT_ALREADY_INITIALIZED);

  // The thread starts late: it must find its start signal alive, and still nothing works.
  gate.Release();
  DlJob job = 0;
  EXPECT_EQ(DlCreateJob(&job, "", "late"), DL_RESULT_FAILED);

  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_TRUE(LogHas("[HiveFetchLib] Destroy JobManager"));
  EXPECT_EQ(DlGetUserValue(), 0u);
  SetLibraryThreadBoundsForTesting(0, 0);
  EXPECT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
}

TEST_F(LibraryThreadTest, ThreadThatDoesNotEndInTimeIsLeftToEndByItself) {
  auto gate = std::make_unique<HookGate>(SetLibraryThreadStartHookForTesting);
  SetLibraryThreadBoundsForTesting(20, 20);
  EXPECT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_FAILED);
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_TRUE(LogHas("[HiveFetchLib] Library thread still running, left to end by itself"));
  EXPECT_FALSE(LogHas("[HiveFetchLib] Destroy JobManager"));
  EXPECT_EQ(g_libraryThread.load(), nullptr);

  // While the old thread still owns its network core, no second one is built.
  EXPECT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_FAILED);
  EXPECT_EQ(g_libraryThread.load(), nullptr);

  // Once it may go on, it sees the quit request, ends, and destroys what it built; then the
  // library starts again.
  gate.reset();
  SetLibraryThreadBoundsForTesting(0, 0);
  EXPECT_EQ(DlInitialize(0, nullptr, 3), DL_RESULT_OK);
  EXPECT_EQ(DlGetUserValue(), 3u);
  DlJob job = 0;
  EXPECT_EQ(DlCreateJob(&job, "", "after"), DL_RESULT_OK);
}

// Threads that run `call` over and over until they are stopped, at the latest when the group
// goes: a test that stops early still joins them.
class CallerThreads {
 public:
  CallerThreads(int count, const std::function<void()>& call) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, call] {
        while (!stop_.load()) call();
      });
    }
  }
  ~CallerThreads() { Stop(); }
  CallerThreads(const CallerThreads&) = delete;
  CallerThreads& operator=(const CallerThreads&) = delete;
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Other threads keep calling the library while it is finalised: calls under way finish on a
// manager that is still whole, and calls that begin after DlFinalize returned are refused.
TEST_F(LibraryThreadTest, EntryPointsCalledFromOtherThreadsWhileTheLibraryIsFinalised) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
    std::atomic<bool> finalized{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsAfter{0};
    std::atomic<int> acceptedAfter{0};
    const std::string folder = dlapitest::DataHome() + "race/";
    CallerThreads callers(3, [&] {
      const bool after = finalized.load();
      DlJob job = DL_NO_JOB;
      uint32_t created = DlCreateJob(&job, "", "race");
      uint32_t added = DlAddJobFile(job, "http://127.0.0.1:1/a.bin", folder.c_str(), "", 10, 0, 1);
      DlJobProgress progress;
      uint32_t read = DlGetJobProgress(job, &progress);
      uint32_t deleted = DlDeleteJob(job);
      uint64_t total = 0;
      uint32_t sized = DlGetJobBytesNeeded(DL_NO_JOB, &total);
      ++calls;
      if (after) {
        ++callsAfter;
        for (uint32_t r : {created, added, read, deleted, sized}) acceptedAfter += r != DL_RESULT_FAILED;
      }
    });
    // A stall ends the test at its first wait: the rounds after it would only wait out theirs.
    ASSERT_TRUE(trxtest::WaitUntil([&] { return calls.load() >= 50; }, kProgressBound, "50 calls before DlFinalize"));
    EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
    finalized = true;
    ASSERT_TRUE(
        trxtest::WaitUntil([&] { return callsAfter.load() >= 50; }, kProgressBound, "50 calls after DlFinalize"));
    callers.Stop();
    EXPECT_EQ(acceptedAfter.load(), 0);
  }
}

// A call still leaving the library while it is finalised and started again: the old manager must
// go with the old library, never take the new library's network core with it.
TEST_F(LibraryThreadTest, CallLeavingDuringFinalizeLeavesTheNextLibraryItsCore) {
  trxtest::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  SetLibraryThreadBoundsForTesting(0, 300);  // how long finalising waits for the held call
  EventWindow window;
  ASSERT_EQ(DlInitialize(window.id(), nullptr, 0), DL_RESULT_OK);
  HookGate gate(SetEntryCallLeaveHookForTesting);
  std::thread caller([] {
    uint64_t bytes = 0;
    DlGetJobBytesNeeded(DL_NO_JOB, &bytes);
  });
  EXPECT_TRUE(gate.WaitUntilHeld());
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_EQ(DlInitialize(window.id(), nullptr, 0), DL_RESULT_OK);
  cpCQoS* const qos = cpCQoS::Instance();
  cpCTimerManager* const timers = cpCTimerManager::Instance();
  gate.Release();
  caller.join();

  EXPECT_EQ(LiveJobManagersForTesting(), 1);
  ASSERT_NE(qos, nullptr);
  ASSERT_NE(timers, nullptr);
  ASSERT_EQ(cpCQoS::Instance(), qos);
  ASSERT_EQ(cpCTimerManager::Instance(), timers);
  // The new core serves a connection on its own thread, to its end.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/list.txt";
  ASSERT_EQ(DlFetchData(url.c_str()), DL_RESULT_OK);
  EXPECT_TRUE(window.WaitForEvent(DL_EVENT_DATA_FAILED));
}

// A call that found no library holds nothing of the next one: finalising that library does not
// wait for it, however long it takes to leave.
TEST_F(LibraryThreadTest, FinalizeDoesNotWaitForACallThatFoundNoLibrary) {
  SetLibraryThreadBoundsForTesting(0, 60000);  // beyond this test's wait: a wait for the call stalls
  HookGate held(SetEntryCallLeaveHookForTesting);
  std::thread refused([] {
    uint64_t bytes = 0;
    EXPECT_EQ(DlGetJobBytesNeeded(DL_NO_JOB, &bytes), DL_RESULT_FAILED);
  });
  EXPECT_TRUE(held.WaitUntilHeld());
  EXPECT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  std::atomic<bool> finalised{false};
  std::thread finish([&] {
    DlFinalize();
    finalised = true;
  });
  // Shorter than the gate's own bound, after which the call would leave by itself.
  EXPECT_TRUE(trxtest::WaitUntil([&] { return finalised.load(); }, kProgressBound / 2,
                                 "DlFinalize beside a call that found no library"));
  held.Release();
  refused.join();
  finish.join();
}

// Finalises the library while a call on another thread holds its manager past finalising's bound
// (which the test sets short); the call leaves once `gate` lets it go.
std::thread FinalizeWhileACallHoldsTheManager(const std::shared_ptr<Gate>& gate) {
  std::thread late([gate] {
    CEntryCall call;
    gate->Hold();
  });
  EXPECT_TRUE(gate->WaitUntilHeld());
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_EQ(LiveJobManagersForTesting(), 1);
  return late;
}

// A call that outlives finalising's bound keeps the manager, and with it the network core, until
// it leaves: a start meanwhile fails as a start that timed out does, and one after it succeeds.
TEST_F(LibraryThreadTest, StartWaitsForAManagerThatALateCallStillHolds) {
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  SetLibraryThreadBoundsForTesting(100, 50);
  auto gate = std::make_shared<Gate>();
  std::thread late = FinalizeWhileACallHoldsTheManager(gate);

  EXPECT_EQ(DlInitialize(0, nullptr, 8), DL_RESULT_FAILED);
  EXPECT_TRUE(LogHas("[HiveFetchLib] Initialize Failed : 517"));
  EXPECT_EQ(DlGetUserValue(), 8u);
  EXPECT_EQ(g_libraryThread.load(), nullptr);
  EXPECT_EQ(LiveJobManagersForTesting(), 1);

  gate->Release();
  late.join();
  SetLibraryThreadBoundsForTesting(0, 0);
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  EXPECT_EQ(LiveJobManagersForTesting(), 1);
  DlJob job = DL_NO_JOB;
  EXPECT_EQ(DlCreateJob(&job, "", "after"), DL_RESULT_OK);
}

// How long a test gives another thread to come where it would show a fault, when the sound library
// keeps it out: a fault shows at once, and a thread that comes later only hides it.
constexpr auto kChanceToOverlap = 500ms;

// Counts the threads that came to a point, and lets one wait a while for the others.
class Arrivals {
 public:
  void Arrive() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // True when `n` came within `bound`.
  bool WaitFor(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Two starts at once while a late call still holds the last library's manager: both wait for it,
// and only one may then build a library; the other finds it built. Never two network cores.
TEST_F(LibraryThreadTest, TwoStartsAtOnceWhileAnEarlierManagerIsHeldMakeOneLibrary) {
  ASSERT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  SetLibraryThreadBoundsForTesting(0, 50);  // finalising leaves the held call its manager
  auto held = std::make_shared<Gate>();
  std::thread late = FinalizeWhileACallHoldsTheManager(held);

  // The first start to wait for the held manager gives the other the chance to wait beside it,
  // then lets the held call go.
  auto waiting = std::make_shared<Arrivals>();
  SetEarlierLibraryWaitHookForTesting([waiting, held] {
    waiting->Arrive();
    waiting->WaitFor(2, kChanceToOverlap);  // the sound library keeps the other start out
    held->Release();
  });
  uint32_t results[2] = {0, 0};
  std::thread starts[2];
  for (int i = 0; i < 2; ++i) starts[i] = std::thread([&results, i] { results[i] = DlInitialize(0, nullptr, 0); });
  for (std::thread& t : starts) t.join();
  late.join();
  SetEarlierLibraryWaitHookForTesting(nullptr);

  std::vector<uint32_t> answers(std::begin(results), std::end(results));
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<uint32_t>{DL_RESULT_OK, DL_RESULT_ALREADY_INITIALIZED}));
  EXPECT_EQ(LiveJobManagersForTesting(), 1);
  DlJob job = DL_NO_JOB;
  EXPECT_EQ(DlCreateJob(&job, "", "one"), DL_RESULT_OK);
  SetLibraryThreadBoundsForTesting(0, 0);
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_TRUE(trxtest::WaitUntil([] { return LiveJobManagersForTesting() == 0; }, kProgressBound,
                                 "every library to be gone after DlFinalize"))
      << LiveJobManagersForTesting() << " managers left";
}

// A finalise that comes while a start is still under way waits for that start, and then finalises
// what it built; it never tears down the library object the start is still working on.
TEST_F(LibraryThreadTest, FinalizeDuringAStartWaitsForTheStartAndThenFinalises) {
  HookGate startHeld(SetLibraryThreadStartHookForTesting);
  SetLibraryThreadBoundsForTesting(0, 50);
  std::atomic<uint32_t> started{0};
  std::thread start([&] { started = DlInitialize(0, nullptr, 0); });
  EXPECT_TRUE(startHeld.WaitUntilHeld());  // the start waits for its thread

  std::atomic<bool> finalised{false};
  std::thread finish([&] {
    DlFinalize();
    finalised = true;
  });
  const bool returnedAtOnce = trxtest::WaitUntil([&] { return finalised.load(); }, kChanceToOverlap, "DlFinalize");
  startHeld.Release();
  start.join();
  finish.join();

  EXPECT_FALSE(returnedAtOnce) << "DlFinalize returned while the start was still under way";
  EXPECT_EQ(started.load(), DL_RESULT_OK);
  EXPECT_EQ(g_libraryThread.load(), nullptr);
  EXPECT_TRUE(trxtest::WaitUntil([] { return LiveJobManagersForTesting() == 0; }, kProgressBound,
                                 "the finalised library to be gone"));
  DlJob job = DL_NO_JOB;
  EXPECT_EQ(DlCreateJob(&job, "", "none"), DL_RESULT_FAILED);
}

// A thread left running that comes to the engine's ready wait while the next start waits for it
// still finds the wait cancelled: it ends, and the start goes on, instead of both waiting out
// their bounds.
TEST_F(LibraryThreadTest, ThreadLeftRunningFindsTheEngineWaitCancelledWhileTheNextStartWaitsForIt) {
  // An engine that never tells it is ready, and ends once the test has done or its file is gone
  // (the library thread takes it away once its wait ended): the test's temporary folder goes when
  // the program ends, and with it the sign it would otherwise wait for, 30 s.
  const std::filesystem::path exe = GetEngineExecutablePath();
  const std::filesystem::path done = exe.parent_path() / "done";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::remove(done);
  std::ofstream(exe) << "#!/bin/sh\nfor i in $(seq 300); do { [ -e '" << done.string() << "' ] || [ ! -e '"
                     << exe.string() << "' ]; } && exit 0; sleep 0.1; done\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  SetEngineReadyTimeoutForTesting(60000);  // far beyond the start bound

  // The first library thread is held at its start, then waits for the engine; later ones do not.
  auto gate = std::make_shared<Gate>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto ran = std::make_shared<std::atomic<int>>(-1);  // RunEngine's answer, once its wait ended
  SetLibraryThreadStartHookForTesting([gate, first, ran, exe] {
    if (!first->exchange(false)) return;
    gate->Hold();
    const int started = static_cast<int>(RunEngine());
    std::filesystem::remove(exe);
    *ran = started;
  });
  SetLibraryThreadBoundsForTesting(20, 20);
  EXPECT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_FAILED);
  EXPECT_TRUE(gate->WaitUntilHeld());
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_TRUE(LogHas("[HiveFetchLib] Library thread still running, left to end by itself"));

  // The held thread goes on only once the next start waits for it.
  SetEarlierLibraryWaitHookForTesting([gate] { gate->Release(); });
  SetLibraryThreadBoundsForTesting(0, 0);
  EXPECT_EQ(DlInitialize(0, nullptr, 0), DL_RESULT_OK);
  EXPECT_EQ(ran->load(), 1) << "the engine was not started, or its wait had not ended";

  std::ofstream(done) << "done";
  std::filesystem::remove(exe);  // when the held thread never came to start it
  SetEarlierLibraryWaitHookForTesting(nullptr);
  SetLibraryThreadStartHookForTesting(nullptr);
  SetEngineReadyTimeoutForTesting(0);
}

// Threads that keep calling the library while it is finalised and started again, for a while.
// The callers run at the library's own priority, more of them than there are cores, so some are
// put aside at any step of a call, also between the steps of leaving it. The library promises:
// a DlFinalize that waited out no bound left no call inside, so the manager went with it; a start
// answers 512, or 517 once it waited its whole bound for a manager that a late call still held;
// and once the calls end, every manager is gone.
TEST_F(LibraryThreadTest, FinalizeAndInitializeCyclesWithCallersOnOtherThreads) {
  constexpr auto kRun = 2s;
  constexpr auto kStartBound = std::chrono::milliseconds(CDownloadLibThread::kStartWaitMs);
  constexpr auto kEndBound = std::chrono::milliseconds(CDownloadLibThread::kEndWaitMs);
  const int callerCount = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Answered {
    std::mutex mutex;
    std::condition_variable reached;
    int count = 0;  // calls that found the library running
  } answered;
  // A call that leaves gives way to the others between its steps of leaving, where an overlap of
  // two libraries' lifetimes would show.
  SetEntryCallLeaveHookForTesting([] { std::this_thread::yield(); });
  CallerThreads callers(callerCount, [&] {
    uint64_t bytes = 0;
    DlGetJobBytesNeeded(DL_NO_JOB, &bytes);
    const bool running = DlGetSizeCheckTotal(&bytes) == DL_RESULT_OK;
    DlJobProgress progress{};
    DlGetJobProgress(1, &progress);
    if (!running) return;
    {
      std::lock_guard lock(answered.mutex);
      ++answered.count;
    }
    answered.reached.notify_all();
  });
  using Clock = std::chrono::steady_clock;
  int cycles = 0;
  int unwarrantedStarts = 0;
  int callersAbsent = 0;
  int managersLeft = 0;
  int firstLeft = -1;
  for (const auto end = Clock::now() + kRun; Clock::now() < end; ++cycles) {
    const auto startBegan = Clock::now();
    const uint32_t started = DlInitialize(0, nullptr, 0);
    if (started == DL_RESULT_OK) {
      std::unique_lock lock(answered.mutex);
      const int target = answered.count + callerCount;
      callersAbsent += !answered.reached.wait_for(lock, kProgressBound, [&] { return answered.count >= target; });
    } else if (started != DL_RESULT_FAILED || Clock::now() - startBegan < kStartBound) {
      ++unwarrantedStarts;
    }
    const auto finalizeBegan = Clock::now();
    DlFinalize();
    if (Clock::now() - finalizeBegan < kEndBound && LiveJobManagersForTesting() != 0) {
      ++managersLeft;
      if (firstLeft < 0) firstLeft = cycles;
    }
  }
  callers.Stop();
  SetEntryCallLeaveHookForTesting(nullptr);
  RecordProperty("cycles", cycles);
  EXPECT_EQ(unwarrantedStarts, 0) << "of " << cycles << " starts";
  EXPECT_EQ(callersAbsent, 0) << "of " << cycles << " starts";
  EXPECT_EQ(managersLeft, 0) << "first left after cycle " << firstLeft << " of " << cycles;
  EXPECT_TRUE(trxtest::WaitUntil([] { return LiveJobManagersForTesting() == 0; }, kProgressBound,
                                 "every manager to be gone once the calls ended"));
}

// Event 528 is raised on the caller's thread inside DlAddJobFile: the one event this library
// raises with no downloader at all.
struct EventRoute {
  const char* name;
  bool window;
  bool callback;
};

class EventRouteTest : public LibraryThreadTest, public ::testing::WithParamInterface<EventRoute> {};

TEST_P(EventRouteTest, EventGoesToTheWindowAndThenTheCallbackWhenEachIsSet) {
  const EventRoute& route = GetParam();
  EventWindow window;
  CallbackRecorder recorder;
  ASSERT_EQ(DlInitialize(route.window ? window.id() : 0, route.callback ? &CallbackRecorder::Callback : nullptr, 42),
            DL_RESULT_OK);
  DlJob job = 0;
  ASSERT_EQ(DlCreateJob(&job, "", "route"), DL_RESULT_OK);
  std::string blocker = dlapitest::DataHome() + "route-file";
  std::ofstream(blocker) << "a file where a folder should be";
  std::string folder = blocker + "/sub/";
  EXPECT_EQ(DlAddJobFile(job, "http://127.0.0.1/a.bin", folder.c_str(), "", 0xFFFFFFFFu, -1, 1),
            DL_RESULT_PATH_ACCESS);
  // The recorder must not go while the library thread may still call it; events of the engine
  // update, which runs beside, are not this test's business.
  DlFinalize();
  window.PumpIdle();
  auto only528 = [](std::vector<Event> events) {
    std::erase_if(events, [](const Event& e) { return e.code != DL_EVENT_DOWNLOAD_PATH_FAILED; });
    return events;
  };
  if (route.window) {
    EXPECT_EQ(only528(window.events()), (std::vector<Event>{{DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_VALUE_NO_JOB, 0}}));
  } else {
    EXPECT_TRUE(window.events().empty());
  }
  if (route.callback) {
    EXPECT_EQ(only528(recorder.events()), (std::vector<Event>{{DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_VALUE_NO_JOB, 42}}));
  } else {
    EXPECT_TRUE(recorder.events().empty());
  }
  // The log line comes with a notify window only.
  EXPECT_EQ(LogHas("[HiveFetchLib] download path access failed"), route.window);
  std::filesystem::remove(blocker);
}

INSTANTIATE_TEST_SUITE_P(Routes, EventRouteTest,
                         ::testing::Values(EventRoute{"WindowOnly", true, false},
                                           EventRoute{"CallbackOnly", false, true},
                                           EventRoute{"Both", true, true}, EventRoute{"Neither", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
