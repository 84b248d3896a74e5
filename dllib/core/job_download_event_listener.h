#pragma once
// How the job downloaders report to the job manager. The manager raises the matching events and,
// for the last two engine slots, moves jobs to the plain HTTP downloader.

#include <cstdint>

#include "dllib.h"

class IJobDownloadEventListener {
 public:
  virtual void OnEngineUpdateFile(const char* url, uint64_t size) = 0;
  virtual void OnEngineUpdateProgress(const char* url, uint64_t bytesReceived) = 0;
  virtual void OnEngineReady() = 0;
  virtual void OnEngineUpdateFailed() = 0;
  // Destroys the engine downloader: the caller makes this its last action and touches nothing of
  // itself afterwards.
  virtual void OnEngineUnavailable() = 0;
  virtual void OnEngineJobFailed(DlJob job) = 0;
  virtual void OnPathAccessFailed(uint32_t kind) = 0;
  virtual void OnEngineState(uint32_t value) = 0;

  static constexpr uint32_t kPathEngineFiles = 1;
  static constexpr uint32_t kPathDownloadFolder = 2;

 protected:
  // Not deleted through this interface.
  ~IJobDownloadEventListener() = default;
};
