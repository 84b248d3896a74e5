#pragma once
// An in-process stand-in for a connection (tvIQoSContext) over a real loopback socket, for
// driving one protocol layer against a fake peer: it stacks the layer, connects, passes what the
// layer sends to the socket, offers received bytes to the layer keeping what it left unconsumed,
// and closes on a negative or too large count or at the peer's end. Only what a single top layer
// uses is modelled; the other operations answer CP_FAIL.

#include <cstdint>
#include <vector>

#include "connection/qos_context_stub.h"
#include "object/smart_ptr.h"
#include "platform/message_loop.h"

namespace trxtest {

class LoopbackContext : public tvTRefCounted<QoSContextStub> {
 public:
  LoopbackContext();
  ~LoopbackContext() override;

  tvResult AddLayer(tvClassId id, uint32_t at_bottom) override;
  tvIUnknown* GetTopLayer() override { return layer_.Get(); }
  tvResult GetLayer(tvClassId id, tvIUnknown** out) override;
  // Connects at once to 127.0.0.1:port (ip is ignored: loopback only). A refused connect is
  // reported to the layer as event 1 when that flag is set, then the connection closes.
  tvResult Connect(cpAddress address) override;
  tvResult Connect(cpAddress address, uint32_t) override { return Connect(address); }
  tvResult PassDown(nwIQoSNetStack* layer, const nwDataRef* data) override;
  tvResult Close() override;
  // Raises a connection event to the layer as the real connection would (when its flag is set).
  void RaiseEvent(uint32_t code);

  tvResult Open(uint32_t, uint32_t, cpSocketRecord*) override { return CP_FAIL; }
  tvResult SetActionParam(uint32_t, const uint32_t*) override { return CP_FAIL; }
  tvResult SetAction(uint32_t) override { return CP_FAIL; }
  tvResult SetOption(uint32_t, const uint32_t*) override { return CP_FAIL; }
  tvResult GetState(uint32_t* out) override;
  tvResult EnableEvents() override { return CP_FAIL; }
  tvResult NotifyConnectedAbove(nwIQoSNetStack*) override { return CP_OK; }
  int32_t PassUp(nwIQoSNetStack*, const uint8_t*, uint32_t) override { return 0; }
  tvResult SendBytes(const uint8_t*, uint32_t) override { return CP_FAIL; }
  tvResult GetReceiveRate(uint32_t*) override { return CP_FAIL; }
  tvResult GetSendRate(uint32_t*) override { return CP_FAIL; }
  tvResult GetQueuedBytes(uint32_t*) override { return CP_FAIL; }
  tvResult GetHostName(const char** out) override {
    *out = "127.0.0.1";
    return CP_OK;
  }
  tvResult SetHostName(const char*) override { return CP_OK; }
  tvResult MarkAddressGood() override { return CP_FAIL; }
  tvResult MarkAddressBad() override { return CP_FAIL; }

  bool connected() const { return fd_ >= 0; }
  bool closed() const { return closed_; }

 private:
  void OnEvents(uint32_t events);
  void Flush();

  tvSmartPtr layer_;
  nwIQoSNetStack* stack_ = nullptr;
  tvClassId layer_id_ = 0;
  int fd_ = -1;
  bool closed_ = false;
  std::vector<uint8_t> in_, out_;
};

}  // namespace trxtest
