#pragma once
// What the engine layer reports. Every call is made only while a listener is set; each but
// OnResumeQuestion gets the user value given to SetListener last. Records live only for the call.

#include <cstdint>

#include "protocol/engine/engine_messages.h"

class nwICDNLocalClientEventListener {
 public:
  virtual void OnConnected(void* user) = 0;
  virtual void OnJobAccepted(const EngineJobAccepted* record, void* user) = 0;
  virtual void OnJobRefused(const EngineJobRefused* record, void* user) = 0;
  virtual void OnProgress(const EngineProgress* record, void* user) = 0;
  virtual void OnFileDone(const EngineFileDone* record, void* user) = 0;
  virtual void OnFileDoneFinal(const EngineFileDoneFinal* record, void* user) = 0;
  virtual void OnJobFinished(const EngineJobFinished* record, void* user) = 0;
  virtual void OnDiskNotice(const EngineDiskNotice* record, void* user) = 0;
  virtual void OnNetworkLost(const EngineNetworkNotice* record, void* user) = 0;
  virtual void OnNetworkRestored(const EngineNetworkNotice* record, void* user) = 0;
  virtual void OnClosed(void* user) = 0;
  virtual void OnConnectFailed(void* user) = 0;
  virtual void OnResumeQuestion(uint32_t job_id) = 0;
  virtual void OnEngineState(uint32_t state, void* user) = 0;

 protected:
  virtual ~nwICDNLocalClientEventListener() = default;
};
