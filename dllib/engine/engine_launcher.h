#pragma once
// One launch of the engine: owns the updater for that launch and turns its outcome into what the
// engine downloader hears. The engine downloader makes a new launcher at every (re)launch.

#include <cstdint>
#include <memory>

#include "engine/downloader_listener.h"
#include "engine/engine_updater.h"
#include "engine/launcher_listener.h"

class CEngineLauncher : public IDownloaderEventListener {
 public:
  // Starts the update at once; set the listener right after, before any network event arrives.
  CEngineLauncher();
  virtual ~CEngineLauncher();
  CEngineLauncher(const CEngineLauncher&) = delete;
  CEngineLauncher& operator=(const CEngineLauncher&) = delete;

  void SetListener(ILauncherEventListener* listener) { listener_ = listener; }
  const CDownloader& downloader() const { return *downloader_; }

  void OnHostUnreachable() override;
  void OnFileHeader(const char* url, uint64_t length) override;
  void OnFileProgress(const char* url, uint64_t received) override;
  void OnFinished(uint32_t ran, uint32_t ok, const char* version) override;
  void OnPathFailed(uint32_t kind) override;

 private:
  std::unique_ptr<CDownloader> downloader_;
  ILauncherEventListener* listener_ = nullptr;
};
