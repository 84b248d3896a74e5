#pragma once
// The base of every protocol layer: forwards to the connection (nwIQoSNetStack), maps connection
// events onto named operations, feeds received bytes through an embedded frame dispatcher, and
// writes local frames. A concrete layer adds its public interface as a second base, installs its
// handlers in RegisterMessageHandlers (called from its own constructor) and forwards AddRef,
// Release and QueryInterface here so that the whole object has one reference count.

#include <cstdint>

#include "layer/frame.h"
#include "layer/qos_net_stack.h"
#include "layer/stream_dispatcher.h"

class nwCApplicationStack : public nwIQoSNetStack {
 public:
  nwCApplicationStack() = default;
  nwCApplicationStack(const nwCApplicationStack&) = delete;
  nwCApplicationStack& operator=(const nwCApplicationStack&) = delete;
  ~nwCApplicationStack() override = default;

  tvResult AddRef() override;
  tvResult Release() override;
  // IID_nwIQoSNetStack answers with the layer; anything else fails and leaves *out untouched.
  tvResult QueryInterface(uint32_t iid, void** out) override;

  // A top layer makes its own data and takes none from above.
  void Send(const nwDataRef* data) override;
  bool OnHostUnreachable() override;
  bool OnNotify(uint32_t code, uint32_t argument) override;
  int32_t OnReceive(const uint8_t* data, uint32_t length) override;
  void OnClose() override;

  virtual void OnClosed() = 0;
  virtual bool OnConnectFailed();
  virtual bool OnSendDrained();
  virtual bool OnIdleTimeout();
  virtual bool OnConnectionEvent64();

  // For the concrete layers.
  tvResult RegisterMessageHandler(uint16_t category, uint32_t message_id, nwMessageHandler handler,
                                  void* user);
  void RegisterStreamHandler(nwStreamHandler handler, void* user);
  static uint32_t HeaderSize() { return kFrameHeaderSize; }
  // A zero-filled buffer of the padded frame size for n payload bytes; returns where the payload
  // goes (14 bytes in). Null when n is too large for a frame. Hand it to SendFrame or FreeFrame.
  static uint8_t* AllocFrame(uint32_t n);
  static void FreeFrame(uint8_t* payload);
  // Writes the header in front of a payload from AllocFrame(n), passes the whole padded frame
  // down and frees it. NW_OK also when the frame is dropped for want of a connection.
  tvResult SendFrame(uint16_t category, uint8_t* payload, uint32_t n, uint16_t message_id);
  void SendRaw(const uint8_t* data, uint32_t length);
  bool ConnectTo(const cpAddress* address);

  nwCStreamDispatcher& dispatcher() { return dispatcher_; }
  uint32_t ref_count() const { return ref_count_; }

 private:
  uint32_t ref_count_ = 0;
  nwCStreamDispatcher dispatcher_;
};

