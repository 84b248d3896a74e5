#include "testing/fake_engine/fake_engine_program.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace trxtest {

std::string FakeEngineProgramBytes() {
  // In one read: byte by byte, a sanitizer build's program of several MiB takes seconds.
  std::ifstream in(TRX_FAKE_ENGINE_PATH, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return "";
  return bytes;
}

std::string FakeEngineProgramVersion() { return TRX_FAKE_ENGINE_VERSION; }

bool StopFakeEngineFromPidFile(const std::string& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return false;
  // The library's starter reaps it.
  return kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace trxtest
