// A stand-in for the programs the system starts (the installer's opener, an engine): it records
// how it was started and then behaves as its options say.
//
//   fake_child [--record=FILE] [--mode=MODE] [args...]
//   MODE: ready-exit (default): send READY=1, exit 0;  ready-stay: send READY=1, wait to be killed;
//         exit=N: exit with N at once;  hang: wait to be killed without ever being ready.
// The record file gets every argument (argv[0] included), one per line, then the line
// "NOTIFY_SOCKET=<value>" and the line "FDS=<count of open descriptors above 2>".
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int OpenDescriptorsAbove2() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != own) ++count;
  }
  closedir(dir);
  return count;
}

void SendReady() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (!target || !*target) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(target);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, target, len);
  if (target[0] == '@') addr.sun_path[0] = '\0';
  const char msg[] = "STATUS=starting\nREADY=1";
  sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "ready-exit";
  const char* record = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mode=", 7) == 0) mode = argv[i] + 7;
    if (std::strncmp(argv[i], "--record=", 9) == 0) record = argv[i] + 9;
  }
  const int inherited = OpenDescriptorsAbove2();  // before the record file adds one
  if (record) {
    FILE* f = std::fopen(record, "w");
    if (!f) return 90;
    for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    const char* notify = std::getenv("NOTIFY_SOCKET");
    std::fprintf(f, "NOTIFY_SOCKET=%s\nFDS=%d\n", notify ? notify : "", inherited);
    std::fclose(f);
  }
  if (mode.compare(0, 5, "exit=") == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "hang") {
    for (;;) pause();
  }
  SendReady();
  if (mode == "ready-stay") {
    for (;;) pause();
  }
  return 0;
}
