#pragma once
// The agent protocol layer: the only layer of the connection to the maker's agent service. Sends
// one report frame and passes the one-byte reply and the connection's events to a listener.

#include <cstdint>

#include "layer/application_stack.h"
#include "protocol/agent/agent_listener.h"
#include "protocol/agent/agent_messages.h"

class tvIAgentLayer : public tvIUnknown {
 public:
  virtual tvResult SetListener(nwIAgentListener* listener, void* user) = 0;
  // NW_OK also when the connection is gone (the frame is dropped); NW_FAIL only for a batch it
  // refuses: null, records missing, too large for one frame.
  virtual tvResult SendReport(const AgentReportBatch* batch) = 0;
};

class nwCAgentLayer : public nwCApplicationStack, public tvIAgentLayer {
 public:
  nwCAgentLayer();

  tvResult AddRef() override { return nwCApplicationStack::AddRef(); }
  tvResult Release() override { return nwCApplicationStack::Release(); }
  tvResult QueryInterface(uint32_t iid, void** out) override {
    return nwCApplicationStack::QueryInterface(iid, out);
  }

  tvResult SetListener(nwIAgentListener* listener, void* user) override;
  tvResult SendReport(const AgentReportBatch* batch) override;

  bool OnConnected() override;
  void OnClosed() override;
  bool OnConnectFailed() override;
  bool OnIdleTimeout() override;

  virtual void RegisterMessageHandlers();

 private:
  static void HandleReply(const uint8_t* p, uint32_t length, void* user);

  nwIAgentListener* listener_ = nullptr;
  void* user_ = nullptr;
  bool closed_ = false;
};
