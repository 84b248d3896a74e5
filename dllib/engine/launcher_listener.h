#pragma once
// What the engine launcher reports to the engine downloader. Each call is made only while the
// listener is set; OnUpdateFailed and OnPathFailed may end with the launcher destroyed.

#include <cstdint>

class ILauncherEventListener {
 public:
  virtual void OnUpdateFile(const char* url, uint64_t size) = 0;
  virtual void OnUpdateProgress(const char* url, uint64_t received) = 0;
  // The update is over and the engine was started, or the update went well.
  virtual void OnEngineReady() = 0;
  // The update is over, the engine was not started and something failed.
  virtual void OnUpdateFailed() = 0;
  virtual void OnUpdateHostUnreachable() = 0;
  // The engine's files cannot be written or unpacked (kind 1).
  virtual void OnPathFailed(uint32_t kind) = 0;

 protected:
  virtual ~ILauncherEventListener() = default;
};
