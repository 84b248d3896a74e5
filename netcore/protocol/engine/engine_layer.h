#pragma once
// The engine protocol layer: the top layer of the loopback connection to the download engine.
// Calls of tvICDNLocalClientLayer become frames; frames from the engine become listener calls.

#include <cstdint>

#include "layer/application_stack.h"
#include "protocol/engine/engine_listener.h"
#include "protocol/engine/engine_messages.h"

class tvICDNLocalClientLayer : public tvIUnknown {
 public:
  virtual tvResult SetListener(nwICDNLocalClientEventListener* listener, void* user) = 0;
  // Each send returns NW_OK, also when the connection is gone (the frame is then dropped), and
  // NW_FAIL only for a record it refuses to send: a null record, a URL list too long for its
  // field, a list too large for one frame.
  virtual tvResult SendSpeedMode(const EngineSpeedMode* record) = 0;
  virtual tvResult SendJobCode(const EngineJobCode* record) = 0;
  virtual tvResult SendFileList(const EngineFileListHead* head) = 0;
  virtual tvResult SendFileListBegin(const EngineFileListHead* head) = 0;
  virtual tvResult SendFileListEntry(const EngineFileRecord* file) = 0;
  virtual tvResult SendFileListEnd(uint32_t job_id) = 0;
  virtual tvResult SendStopJob(const EngineStopJob* record) = 0;
  virtual tvResult SendTag(const char* text) = 0;
  virtual tvResult SendJobIdentity(uint32_t job_id) = 0;
  virtual tvResult SendResumeAnswer(const EngineResumeAnswer* record) = 0;
};

class nwCCDNLocalClientLayer : public nwCApplicationStack, public tvICDNLocalClientLayer {
 public:
  nwCCDNLocalClientLayer();

  tvResult AddRef() override { return nwCApplicationStack::AddRef(); }
  tvResult Release() override { return nwCApplicationStack::Release(); }
  tvResult QueryInterface(uint32_t iid, void** out) override {
    return nwCApplicationStack::QueryInterface(iid, out);
  }

  tvResult SetListener(nwICDNLocalClientEventListener* listener, void* user) override;
  tvResult SendSpeedMode(const EngineSpeedMode* record) override;
  tvResult SendJobCode(const EngineJobCode* record) override;
  tvResult SendFileList(const EngineFileListHead* head) override;
  tvResult SendFileListBegin(const EngineFileListHead* head) override;
  tvResult SendFileListEntry(const EngineFileRecord* file) override;
  tvResult SendFileListEnd(uint32_t job_id) override;
  tvResult SendStopJob(const EngineStopJob* record) override;
  tvResult SendTag(const char* text) override;
  tvResult SendJobIdentity(uint32_t job_id) override;
  tvResult SendResumeAnswer(const EngineResumeAnswer* record) override;

  bool OnConnected() override;
  void OnClosed() override;
  bool OnConnectFailed() override;

  virtual void RegisterMessageHandlers();

 private:
  static void HandleJobAccepted(const uint8_t* p, uint32_t length, void* user);
  static void HandleJobRefused(const uint8_t* p, uint32_t length, void* user);
  static void HandleProgress(const uint8_t* p, uint32_t length, void* user);
  static void HandleJobFinished(const uint8_t* p, uint32_t length, void* user);
  static void HandleFileDone(const uint8_t* p, uint32_t length, void* user);
  static void HandleDiskNotice(const uint8_t* p, uint32_t length, void* user);
  static void HandleNetworkLost(const uint8_t* p, uint32_t length, void* user);
  static void HandleNetworkRestored(const uint8_t* p, uint32_t length, void* user);
  static void HandleFileDoneFinal(const uint8_t* p, uint32_t length, void* user);
  static void HandleResumeQuestion(const uint8_t* p, uint32_t length, void* user);
  static void HandleEngineState(const uint8_t* p, uint32_t length, void* user);

  tvResult SendU32(uint16_t message_id, uint32_t value);

  nwICDNLocalClientEventListener* listener_ = nullptr;
  void* user_ = nullptr;
  bool closed_ = false;
};
