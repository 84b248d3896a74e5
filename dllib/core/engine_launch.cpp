#include "core/engine_launch.h"

#include <atomic>
#include <cerrno>

#include "core/built_in.h"
#include "core/global_lock.h"
#include "core/service_log.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "sync/mutex.h"

uint32_t g_runElevated = 1;

namespace {

// The engine says READY=1 once it listens; a slow disk at first start can take a while, but the
// library thread serves no network event while it waits, so the bound stays short.
constexpr uint32_t kDefaultReadyTimeoutMs = 10000;
std::atomic<uint32_t> g_readyTimeoutMs{kDefaultReadyTimeoutMs};
std::atomic<bool> g_readyWaitCancelled{false};

CGetPath_Halvo g_getPath;
CBinaryExecute_V3 g_binaryExecute;

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace

void SetEngineReadyWaitCancelled(bool cancelled) { g_readyWaitCancelled = cancelled; }

void SetEngineReadyTimeoutForTesting(uint32_t timeout_ms) {
  g_readyTimeoutMs = timeout_ms == 0 ? kDefaultReadyTimeoutMs : timeout_ms;
}

std::string GetAppDataOrExeFolder() {
  std::string data = platform::XdgDataHome();
  if (!data.empty()) return WithSlash(data);
  return WithSlash(platform::ProgramFolder());
}

std::string CGetPath_Halvo::GetPublisherFolder() { return GetAppDataOrExeFolder() + "Halvo/"; }

std::string CGetPath_Halvo::GetDownloaderFolder() { return GetPublisherFolder() + "rqDownloader/"; }

std::string CGetPath_Halvo::GetExecutablePath() { return GetDownloaderFolder() + BuiltIn().engineExeName; }

std::string GetEngineFolder() { return g_getPath.GetDownloaderFolder(); }

std::string GetEngineExecutablePath() { return g_getPath.GetExecutablePath(); }

uint32_t RunEngine() { return g_binaryExecute.RunBinary(); }

bool CBinaryExecute_V3::GetBinaryPath(std::string* out) {
  std::string path = GetEngineExecutablePath();
  if (path.empty() || !platform::PathExists(path)) return false;
  *out = path;
  return true;
}

void CBinaryExecute_V3::CopyPath(const char* text, std::string* out) {
  if (out != nullptr) *out = text != nullptr ? text : "";
}

uint32_t CBinaryExecBase::RunBinary() {
  std::string path;
  if (!GetBinaryPath(&path)) {
    LogFormat("[HiveFetchLib] Run Binary (no executable file)");
    return 0;
  }
  // Started with an argument vector, never through a shell, and never elevated: "runas" runs as
  // the user here, so there is one way to start it and one failure line.
  platform::ReadySpawn spawn;
  int error = 0;
  if (!spawn.Start({path}, platform::SpawnOptions{}, &error)) {
    LogFormat("[HiveFetchLib] Execute Fail(3) %s:%d", path.c_str(), error);
    return 0;
  }
  LogFormat("[HiveFetchLib] Execute OK(0)");
  LogFormat("[HiveFetchLib] Begin WFII");
  {
    // Other callbacks and the entry points go on while the engine starts.
    tvSmartPtr lock = GlobalLock();
    cpCMutexUnlockAll unlocked(lock.As<cpCMutex>());
    spawn.Wait(g_readyTimeoutMs.load(), nullptr, &g_readyWaitCancelled);
  }
  LogFormat("[HiveFetchLib] End WFII");
  return 1;
}
