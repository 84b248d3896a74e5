// The fake engine as a program: what the updater installs and the library starts in tests.
//   fake_engine [--port N]     (default $TRX_FAKE_ENGINE_PORT, else 57006, the engine's port)
// Listens on 127.0.0.1, answers every job order with the canned accept-and-finish script, and
// tells its starter it is ready for input through NOTIFY_SOCKET. The library starts the engine
// without arguments, so tests hand it their free port through the environment; it writes its pid
// to $TRX_FAKE_ENGINE_PID_FILE when set (so the test can end it by id) and ends with its parent.
// With $TRX_FAKE_ENGINE_LOG set it appends a line there for each job it answered, so the demo can
// show what went through the engine.

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/message_loop.h"
#include "testing/fake_engine/fake_engine.h"
#include "testing/fake_engine/fake_engine_program.h"

namespace {

void NotifyReady() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = strnlen(path, sizeof a.sun_path);
  if (n >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, path, n);
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';  // abstract namespace
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static const char kReady[] = "READY=1";
  sendto(fd, kReady, sizeof kReady - 1, 0, reinterpret_cast<sockaddr*>(&a),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n));
  close(fd);
}

void WritePidFile() {
  const char* path = std::getenv("TRX_FAKE_ENGINE_PID_FILE");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    std::fclose(f);
  }
}

// One line per job: "job ID NAME: N files reported done".
void LogJob(const trxtest::EngineJobOrder& order) {
  const char* path = std::getenv(trxtest::kFakeEngineLogVariable);
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "job %u %s: %zu files reported done\n", order.job_id, order.job_name.c_str(), order.files.size());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;  // the starter is already gone
  long port = 57006;
  if (const char* env = std::getenv("TRX_FAKE_ENGINE_PORT"); env && *env) port = std::strtol(env, nullptr, 10);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::strtol(argv[++i], nullptr, 10);
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "fake_engine: bad port\n");
    return 2;
  }
  platform::MessageLoop loop;
  trxtest::FakeEngine engine;
  engine.ScriptAcceptAndFinish();
  engine.OnJobAnswered(LogJob);
  if (engine.Listen(static_cast<uint16_t>(port)) == 0) {
    std::fprintf(stderr, "fake_engine: cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  WritePidFile();
  NotifyReady();
  return loop.Run();
}
