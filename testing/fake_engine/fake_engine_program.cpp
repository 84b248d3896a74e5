#include "testing/fake_engine/fake_engine_program.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace trxtest {

std::string FakeEngineProgramBytes() {
  std::ifstream in(TRX_FAKE_ENGINE_PATH, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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
