/*
 * Starts child programs with posix_spawnp and waits for them to exit or to announce readiness.
 * WaitFdOrExit is the shared wait loop. It watches an optional descriptor, the child's pid
 * descriptor (or polls waitpid when none could be opened), a deadline and an optional cancel flag.
 * ReadySpawn owns a NotifySocket bound before the spawn, so its name can go into NOTIFY_SOCKET.
 * Wait then loops until a READY=1 datagram, exit, time-out or cancel. A child that Wait or the
 * destructor leaves running is handed to a detached waitpid thread.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// A monotonic clock, so changes to the wall clock do not move deadlines.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int RemainingMs(uint64_t deadline) {
  uint64_t now = NowMs();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Everything before the first '='. An entry with no '=' is all name.
std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// An inherited entry whose name is in unset_env, or is set by options.env, is dropped before
// options.env is appended. For example, "PATH=/x" in env replaces the inherited PATH rather than
// sitting beside it.
std::vector<std::string> BuildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> drop = options.unset_env;
  for (const std::string& entry : options.env) drop.push_back(EnvName(entry));
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool dropped = false;
    for (const std::string& name : drop) dropped = dropped || EnvName(entry) == name;
    if (!dropped) env.push_back(std::move(entry));
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

// The pointers refer into `strings`, which must stay alive and unresized until the spawn. The
// trailing nullptr ends the array as exec requires.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// For example, a child killed by SIGKILL (9) gives 137.
int ExitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Gives -1 when the kernel has no pidfd_open. Callers then fall back to polling with TryReap.
int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the child when it has ended. True when it was reaped (or is not ours to reap any more).
bool TryReap(pid_t pid, int* exit_status) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    if (exit_status) *exit_status = ExitStatusOf(status);
    return true;
  }
  // Any waitpid failure, such as ECHILD for a child already reaped elsewhere, is treated as reaped
  // with status -1, so callers stop waiting.
  if (r < 0) {
    if (exit_status) *exit_status = -1;
    return true;
  }
  return false;
}

// Waits until `fd` is readable, the child ends, the deadline, or `cancel` is set. Without a pid
// descriptor (old kernels) the child's end is seen by polling in short steps; a cancel flag is
// polled the same way.
enum class Event { kFd, kExited, kTimedOut, kCancelled };
Event WaitFdOrExit(pid_t pid, int pidfd, int fd, uint64_t deadline, int* exit_status,
                   const std::atomic<bool>* cancel = nullptr) {
  constexpr int kPollStepMs = 10;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return Event::kCancelled;
    if (pidfd < 0 && TryReap(pid, exit_status)) return Event::kExited;
    pollfd fds[2];
    nfds_t n = 0;
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int remaining = RemainingMs(deadline);
    // With a pid descriptor and no cancel flag, exit wakes poll, so it can block for the whole
    // remaining time. Otherwise it wakes every 10 ms to check the flag or call waitpid.
    int step = pidfd >= 0 && cancel == nullptr ? remaining : std::min(remaining, kPollStepMs);
    int r = poll(fds, n, step);
    // A poll failure other than EINTR ends the wait as a time-out.
    if (r < 0 && errno != EINTR) return Event::kTimedOut;
    if (r > 0) {
      // fds[0] is `fd` whenever fd >= 0, and the pid descriptor is always last. Checking input
      // first means data that arrives with the exit is reported as kFd, so the caller reads it
      // before it sees the exit.
      if (fd >= 0 && (fds[0].revents & POLLIN)) return Event::kFd;
      if (pidfd >= 0 && fds[n - 1].revents) {
        while (!TryReap(pid, exit_status)) {
          // The pid descriptor fires on exit; the zombie is there for waitpid at once.
        }
        return Event::kExited;
      }
    }
    // Checked after the poll, so a zero timeout still polls once.
    if (RemainingMs(deadline) == 0) return Event::kTimedOut;
  }
}

// A datagram socket in the abstract namespace: nothing to clean up on disk, and its name is
// unguessable. Senders are checked by their credentials, so only the same user can signal.
struct NotifySocket {
  int fd = -1;
  std::string name;  // without the leading NUL; NOTIFY_SOCKET carries it with '@'

  // SOCK_NONBLOCK keeps ReadyReceived's drain loop from blocking. SO_PASSCRED makes each datagram
  // carry its sender's credentials, without which ReadyReceived would skip every message. The pid
  // and counter keep two sockets in one process distinct.
  bool Open() {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    name = "trx-notify/" + std::to_string(getpid()) + "/" + std::to_string(counter++) + "/" +
           std::to_string((static_cast<uint64_t>(rd()) << 32) | rd());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr{} leaves sun_path[0] zero, which selects the abstract namespace. The length counts the
    // name but no trailing NUL.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(fd);
      fd = -1;
      return false;
    }
    return true;
  }

  // Reads every queued datagram; true when one from our user says READY=1.
  bool ReadyReceived() {
    for (;;) {
      char data[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{data, sizeof data - 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      // An empty queue (EAGAIN) ends the drain with false.
      if (n < 0) return false;
      const ucred* cred = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
      }
      // Datagrams without credentials, or from another uid, are dropped unread.
      if (!cred || cred->uid != getuid()) continue;
      std::string text(data, static_cast<size_t>(n));
      size_t start = 0;
      // Each newline-separated line must equal READY=1 exactly. "STATUS=up\nREADY=1" matches,
      // while "READY=10" does not.
      while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, "READY=1") == 0) return true;
        start = end + 1;
      }
    }
  }

  ~NotifySocket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// argv is copied because CStrings needs writable strings.
pid_t SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* error) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = EINVAL;
    return -1;
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnvironment(options);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Duplicates the /dev/null just opened on 1 onto 2, so stderr is silenced as well.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Closes every descriptor from 3 up in the child, including ones the parent left without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // An empty signal mask, default dispositions for all signals, and a new session, so the child
  // keeps none of the caller's signal handling or terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp searches PATH and returns the error number itself; errno is not used.
  int rc = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = rc;
    return -1;
  }
  if (error) *error = 0;
  return pid;
}

// fd -1 means only exit or the deadline can end the wait. Every outcome except exit, including a
// poll failure, is reported as kTimedOut.
WaitResult WaitForExit(pid_t pid, uint32_t timeout_ms, int* exit_status) {
  if (pid <= 0) return WaitResult::kFailed;
  int pidfd = OpenPidFd(pid);
  Event e = WaitFdOrExit(pid, pidfd, -1, NowMs() + timeout_ms, exit_status);
  if (pidfd >= 0) close(pidfd);
  return e == Event::kExited ? WaitResult::kExited : WaitResult::kTimedOut;
}

int RunToCompletion(const std::vector<std::string>& argv, const SpawnOptions& options, uint32_t timeout_ms) {
  pid_t pid = SpawnProcess(argv, options);
  if (pid < 0) return -1;
  int status = -1;
  if (WaitForExit(pid, timeout_ms, &status) == WaitResult::kExited) return status;
  kill(pid, SIGKILL);
  // Reaps the killed child, waiting at most 10 s. The result stays -1 either way.
  WaitForExit(pid, 10000, &status);
  return -1;
}

void ReapInBackground(pid_t pid) {
  if (pid <= 0) return;
  // A detached thread blocks in waitpid until the child ends. ECHILD ends it as well.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// `waited` makes Wait a one-shot and tells the destructor that Wait has already dealt with the
// child.
struct ReadySpawn::State {
  NotifySocket notify;
  pid_t pid = -1;
  bool waited = false;
};

ReadySpawn::ReadySpawn() : state_(std::make_unique<State>()) {}

ReadySpawn::~ReadySpawn() {
  if (state_->pid > 0 && !state_->waited && !TryReap(state_->pid, nullptr)) ReapInBackground(state_->pid);
}

pid_t ReadySpawn::pid() const { return state_->pid; }

bool ReadySpawn::Start(const std::vector<std::string>& argv, const SpawnOptions& options, int* error) {
  // A second Start on the same object fails with EBUSY. The socket is opened first, so its name
  // exists before the child is spawned.
  if (state_->pid > 0 || !state_->notify.Open()) {
    if (error) *error = state_->pid > 0 ? EBUSY : errno;
    return false;
  }
  SpawnOptions with_socket = options;
  // The '@' tells the child the name is abstract. The socket itself is close-on-exec and is not
  // inherited; only its name is passed.
  with_socket.env.push_back("NOTIFY_SOCKET=@" + state_->notify.name);
  state_->pid = SpawnProcess(argv, with_socket, error);
  return state_->pid > 0;
}

ReadyResult ReadySpawn::Wait(uint32_t timeout_ms, int* exit_status, const std::atomic<bool>* cancel) {
  pid_t pid = state_->pid;
  if (pid <= 0 || state_->waited) return ReadyResult::kFailed;
  // Set before any waiting, so a second call returns kFailed even if this one times out.
  state_->waited = true;
  NotifySocket& notify = state_->notify;
  uint64_t deadline = NowMs() + timeout_ms;
  int pidfd = OpenPidFd(pid);
  ReadyResult result = ReadyResult::kTimedOut;
  for (;;) {
    Event e = WaitFdOrExit(pid, pidfd, notify.fd, deadline, exit_status, cancel);
    if (e == Event::kFd) {
      if (notify.ReadyReceived()) {
        result = ReadyResult::kReady;
        break;
      }
      continue;  // another user's datagram or another message: keep waiting
    }
    if (e == Event::kExited) {
      // A child that said READY=1 and ended right away was still ready.
      result = notify.ReadyReceived() ? ReadyResult::kReady : ReadyResult::kExited;
      // WaitFdOrExit has already reaped the child, so the final reap is skipped.
      pid = -1;
      break;
    }
    result = e == Event::kCancelled ? ReadyResult::kCancelled : ReadyResult::kTimedOut;
    break;
  }
  if (pidfd >= 0) close(pidfd);
  // Reached on time-out or cancel with the child running. A child that ended just now is reaped
  // here; otherwise it goes to the background thread.
  if (pid > 0 && !TryReap(pid, exit_status)) ReapInBackground(pid);
  return result;
}

ReadyResult SpawnAndWaitReady(const std::vector<std::string>& argv, const SpawnOptions& options,
                              uint32_t timeout_ms, pid_t* pid_out, int* exit_status) {
  // Set first, so a failed start leaves *pid_out at -1.
  if (pid_out) *pid_out = -1;
  ReadySpawn spawn;
  if (!spawn.Start(argv, options)) return ReadyResult::kFailed;
  if (pid_out) *pid_out = spawn.pid();
  return spawn.Wait(timeout_ms, exit_status);
}

}  // namespace platform
