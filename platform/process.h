#pragma once
// Starting and waiting for other programs. Processes are started with posix_spawn and an argument
// vector, never through a shell, in a session of their own, with stdin from /dev/null and every
// descriptor above stderr closed. Nothing is ever elevated: a program runs as the user.
//
// "Ready for input" is the usual Linux readiness protocol: the child gets NOTIFY_SOCKET naming a
// datagram socket and sends "READY=1" on it once it is up.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  // "NAME=value" entries that are added to, or replace, the inherited environment.
  std::vector<std::string> env;
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  // stdout and stderr go to /dev/null instead of being inherited.
  bool quiet = false;
};

// Starts argv[0] (looked up in PATH when it has no '/') with the given arguments. Returns the
// child's pid, or -1 with the error number in *error.
pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* error = nullptr);

enum class WaitResult { kExited, kTimedOut, kFailed };

// Waits up to timeout_ms for the child to end and reaps it. *exit_status is its exit code, or 128
// plus the signal that ended it.
WaitResult WaitForExit(pid_t pid, uint32_t timeout_ms, int* exit_status);

// Runs argv to its end. On the bound the child is killed and reaped; the result is then -1, as it
// is when the program cannot be started. Otherwise the exit status as above.
int RunToCompletion(const std::vector<std::string>& argv, const SpawnOptions& options, uint32_t timeout_ms);

// Leaves the child to a background waiter so it never stays a zombie.
void ReapInBackground(pid_t pid);

enum class ReadyResult {
  kReady,     // the child (or a program it started, as the same user) sent READY=1
  kExited,    // the child ended first (and was reaped)
  kTimedOut,  // the bound passed; the child runs on and is reaped in the background
  kFailed,    // the child could not be started or watched
  kCancelled, // the caller's cancel flag was set; the child runs on and is reaped in the background
};

// Starts argv with NOTIFY_SOCKET set to a fresh socket and waits up to timeout_ms until the child
// is ready for input, ends, or the bound passes. *pid gets the child's pid when it was started.
// The child is reaped whatever the outcome. Never call this holding a lock others wait for.
ReadyResult SpawnAndWaitReady(const std::vector<std::string>& argv, const SpawnOptions& options,
                              uint32_t timeout_ms, pid_t* pid = nullptr, int* exit_status = nullptr);

// SpawnAndWaitReady in two steps, for a caller that reports the start before it waits (and
// gives up its lock only for the wait). The child is reaped whatever the outcome; one still
// running when the object goes is reaped in the background.
class ReadySpawn {
 public:
  ReadySpawn();
  ~ReadySpawn();
  ReadySpawn(const ReadySpawn&) = delete;
  ReadySpawn& operator=(const ReadySpawn&) = delete;

  // Starts argv with NOTIFY_SOCKET set to a fresh socket. False, with the error number in
  // *error, when it could not be started.
  bool Start(const std::vector<std::string>& argv, const SpawnOptions& options, int* error = nullptr);
  // Once, after a successful Start. A set `cancel` flag (looked at every few milliseconds) ends the
  // wait early, for a caller that is told to stop while it waits.
  ReadyResult Wait(uint32_t timeout_ms, int* exit_status = nullptr, const std::atomic<bool>* cancel = nullptr);
  pid_t pid() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
