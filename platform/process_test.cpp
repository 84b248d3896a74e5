/*
 * Drives the spawn and wait functions with a helper program (TRX_FAKE_CHILD) whose --mode picks
 * how it behaves: exit with a code, hang, or send READY=1 and stay or exit. Its --record file, in
 * a fresh temporary directory per test, holds lines the tests read back. Its arguments come first,
 * with NOTIFY_SOCKET and an FDS= line last. The tests check argument passing without a shell,
 * closed descriptors, environment edits, start failures, time-outs, readiness outcomes,
 * cancelling, and that no zombie remains.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

const std::string kChild = TRX_FAKE_CHILD;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/trx-process-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    record_ = dir_ + "/record.txt";
  }
  // Removes only the record file. rmdir fails if a test leaves anything else behind.
  void TearDown() override {
    unlink(record_.c_str());
    rmdir(dir_.c_str());
  }

  std::vector<std::string> Recorded() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  std::string record_;
};

TEST_F(ProcessTest, PassesArgumentsUnchangedWithoutAShell) {
  // Shell metacharacters reach the program as plain bytes: nothing interprets them.
  const std::string tricky = "a b;$(touch " + dir_ + "/pwned)|`x`'\"*";
  int status = RunToCompletion({kChild, "--record=" + record_, "--mode=exit=7", tricky, ""}, {}, 10000);
  EXPECT_EQ(status, 7);
  std::vector<std::string> lines = Recorded();
  ASSERT_GE(lines.size(), 5u);
  // lines[1] and lines[2] are the --record and --mode arguments, so the tricky text is lines[3],
  // followed by the empty argument, kept as an empty line.
  EXPECT_EQ(lines[0], kChild);
  EXPECT_EQ(lines[3], tricky);
  EXPECT_EQ(lines[4], "");
  EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
}

TEST_F(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);  // not close-on-exec: the spawn must close it anyway
  int status = RunToCompletion({kChild, "--record=" + record_, "--mode=exit=0"}, {}, 10000);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(status, 0);
  std::vector<std::string> lines = Recorded();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FDS=0");
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  int error = 0;
  EXPECT_EQ(SpawnProcess({dir_ + "/no-such-program"}, {}, &error), -1);
  EXPECT_NE(error, 0);
  EXPECT_EQ(SpawnProcess({}, {}, &error), -1);
  EXPECT_EQ(RunToCompletion({dir_ + "/no-such-program"}, {}, 1000), -1);
}

TEST_F(ProcessTest, EnvironmentEntriesAreAddedAndRemoved) {
  setenv("TRX_PROCESS_TEST_DROP", "x", 1);
  SpawnOptions options;
  options.unset_env = {"TRX_PROCESS_TEST_DROP"};
  options.env = {"NOTIFY_SOCKET=@given"};
  ASSERT_EQ(RunToCompletion({kChild, "--record=" + record_, "--mode=exit=0"}, options, 10000), 0);
  // Restores this process's environment; the child already copied it at spawn.
  unsetenv("TRX_PROCESS_TEST_DROP");
  std::vector<std::string> lines = Recorded();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "NOTIFY_SOCKET=@given");
}

TEST_F(ProcessTest, RunToCompletionKillsAChildThatOutlivesTheBound) {
  // The hanging child outlives the 50 ms bound, is killed and reaped, and the result is -1.
  EXPECT_EQ(RunToCompletion({kChild, "--mode=hang"}, {}, 50), -1);
}

struct ReadyCase {
  const char* mode;
  ReadyResult expected;
  int exit_status;  // checked when the child ended
};

class ReadyWaitTest : public ProcessTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadyWaitTest, EndsOnReadyExitOrBound) {
  const ReadyCase& c = GetParam();
  pid_t pid = -1;
  int status = -2;
  // Only the time-out case gets a short bound, so the other cases are not cut off on a slow
  // machine.
  uint32_t bound = c.expected == ReadyResult::kTimedOut ? 100 : 20000;
  ReadyResult r = SpawnAndWaitReady({kChild, std::string("--mode=") + c.mode}, {}, bound, &pid, &status);
  EXPECT_EQ(r, c.expected);
  ASSERT_GT(pid, 0);
  if (c.expected == ReadyResult::kExited) {
    EXPECT_EQ(status, c.exit_status);
  }
  // Wait handed these children to the background reaper. Killing them lets that thread reap them
  // and end.
  if (std::string(c.mode) == "ready-stay" || std::string(c.mode) == "hang") {
    // Still running: it was handed to the background reaper; end it so nothing is left over.
    EXPECT_EQ(kill(pid, SIGKILL), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadyWaitTest,
                         ::testing::Values(ReadyCase{"ready-stay", ReadyResult::kReady, 0},
                                           ReadyCase{"ready-exit", ReadyResult::kReady, 0},
                                           ReadyCase{"exit=3", ReadyResult::kExited, 3},
                                           ReadyCase{"hang", ReadyResult::kTimedOut, 0}),
                         [](const auto& info) {
                           // Replaces characters gtest does not allow in test names, so "exit=3"
                           // becomes "exit_3".
                           std::string name = info.param.mode;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A caller told to stop while it waits: the flag ends the wait long before its bound, whether it
// was set before the wait or from another thread during it, and the child is left running.
TEST_F(ProcessTest, ReadyWaitEndsWhenItsCancelFlagIsSet) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "set before the wait" : "set during the wait");
    ReadySpawn spawn;
    ASSERT_TRUE(spawn.Start({kChild, "--mode=hang"}, {}));
    std::atomic<bool> cancel{before};
    std::thread stopper;
    // The flag may be set before or after Wait begins. With a cancel flag, Wait checks it every 10
    // ms, so either way the wait ends promptly.
    if (!before) stopper = std::thread([&] { cancel = true; });
    // A bound beyond the test's own time limit: only the flag can end this wait.
    EXPECT_EQ(spawn.Wait(1000u * 1000u, nullptr, &cancel), ReadyResult::kCancelled);
    if (stopper.joinable()) stopper.join();
    // Signal 0 only checks that the pid still exists. After the SIGKILL, the background reaper
    // Wait started collects it.
    EXPECT_EQ(kill(spawn.pid(), 0), 0);  // still running
    EXPECT_EQ(kill(spawn.pid(), SIGKILL), 0);
  }
}

TEST_F(ProcessTest, ReadyWaitFailsWhenTheProgramCannotStart) {
  pid_t pid = 0;
  // The start fails, so the pid must stay -1 rather than keep the caller's 0.
  EXPECT_EQ(SpawnAndWaitReady({dir_ + "/no-such-program"}, {}, 1000, &pid), ReadyResult::kFailed);
  EXPECT_EQ(pid, -1);
}

TEST_F(ProcessTest, ExitedChildIsReaped) {
  pid_t pid = -1;
  // The kExited path reaps inside Wait, so waitpid below finds no child.
  ASSERT_EQ(SpawnAndWaitReady({kChild, "--mode=exit=0"}, {}, 20000, &pid), ReadyResult::kExited);
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);  // no zombie left: already reaped
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace platform
