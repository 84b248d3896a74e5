/*
 * Forwards each event from the launcher's downloader to the launcher listener when one is set, and
 * turns the update's outcome into exactly one of ready or failed, logging a patch result first.
 */
#include "engine/engine_launcher.h"

#include "core/service_log.h"

CEngineLauncher::CEngineLauncher() : downloader_(std::make_unique<CDownloader>(this)) { downloader_->BeginUpdate(); }

CEngineLauncher::~CEngineLauncher() = default;

void CEngineLauncher::OnHostUnreachable() {
  if (listener_) listener_->OnUpdateHostUnreachable();
}

void CEngineLauncher::OnFileHeader(const char* url, uint64_t length) {
  if (listener_) listener_->OnUpdateFile(url, length);
}

void CEngineLauncher::OnFileProgress(const char* url, uint64_t received) {
  if (listener_) listener_->OnUpdateProgress(url, received);
}

void CEngineLauncher::OnFinished(uint32_t ran, uint32_t ok, const char* version) {
  // Success also needs a non-empty version. For example, ok=1 with an empty version logs Fail
  // here, yet the check below still reports the engine ready.
  AppendServiceLog(ok != 0 && version != nullptr && version[0] != '\0' ? "[HiveFetchLib] Patch Success"
                                                                        : "[HiveFetchLib] Patch Fail");
  if (listener_ == nullptr) return;
  // Either call may end with this launcher destroyed.
  if (ran == 1 || ok == 1) {
    // Either flag alone is enough, so ran=1 with ok=0 still counts as ready.
    listener_->OnEngineReady();
  } else {
    listener_->OnUpdateFailed();
  }
}

void CEngineLauncher::OnPathFailed(uint32_t kind) {
  if (listener_) listener_->OnPathFailed(kind);
}
