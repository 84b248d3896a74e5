/*
 * Base of a protocol layer: holds the single reference count, routes connection notifications to
 * overridable handlers and sends frames it allocates itself. Received bytes all go through the
 * embedded dispatcher. Outgoing frames are allocated with room for the header in front of the
 * payload, so SendFrame can write the header in place and pass one buffer down.
 */
#include "layer/application_stack.h"

#include <cstdlib>

tvResult nwCApplicationStack::AddRef() {
  ++ref_count_;
  return TV_OK;
}

tvResult nwCApplicationStack::Release() {
  // The count starts at 0, so the first AddRef takes it to 1; the Release that brings it back to 0
  // deletes the object.
  if (--ref_count_ == 0) delete this;
  return TV_OK;
}

tvResult nwCApplicationStack::QueryInterface(uint32_t iid, void** out) {
  if (iid != IID_nwIQoSNetStack || !out) return NW_FAIL;
  *out = static_cast<nwIQoSNetStack*>(this);
  return NW_OK;
}

void nwCApplicationStack::Send(const nwDataRef*) {}

bool nwCApplicationStack::OnHostUnreachable() { return true; }

bool nwCApplicationStack::OnNotify(uint32_t code, uint32_t) {
  switch (code) {
    case kQoSEventConnectFailed:
      return OnConnectFailed();
    case kQoSEventSendDrained:
      return OnSendDrained();
    case kQoSEventIdleTimeout:
      return OnIdleTimeout();
    case kQoSEventReserved:
      // Codes not listed are reported as handled (true).
      return OnConnectionEvent64();
    default:
      return true;
  }
}

int32_t nwCApplicationStack::OnReceive(const uint8_t* data, uint32_t length) {
  return dispatcher_.DispatchAll(data, length);
}

void nwCApplicationStack::OnClose() {
  // The dispatcher is stopped before the concrete layer's OnClosed runs.
  dispatcher_.Stop();
  OnClosed();
}

bool nwCApplicationStack::OnConnectFailed() { return true; }
bool nwCApplicationStack::OnSendDrained() { return true; }
bool nwCApplicationStack::OnIdleTimeout() { return true; }
bool nwCApplicationStack::OnConnectionEvent64() { return true; }

tvResult nwCApplicationStack::RegisterMessageHandler(uint16_t category, uint32_t message_id,
                                                     nwMessageHandler handler, void* user) {
  return dispatcher_.RegisterHandler(category, message_id, handler, user);
}

void nwCApplicationStack::RegisterStreamHandler(nwStreamHandler handler, void* user) {
  dispatcher_.RegisterStreamHandler(handler, user);
}

uint8_t* nwCApplicationStack::AllocFrame(uint32_t n) {
  uint32_t total = nwFrameSize(n);
  if (total == 0) return nullptr;
  auto* frame = static_cast<uint8_t*>(std::calloc(total, 1));
  // Allocation failure aborts, so a null return always means n was too large.
  if (!frame) std::abort();
  return frame + kFrameHeaderSize;
}

void nwCApplicationStack::FreeFrame(uint8_t* payload) {
  // Steps back over the header to the start of the calloc block.
  if (payload) std::free(payload - kFrameHeaderSize);
}

tvResult nwCApplicationStack::SendFrame(uint16_t category, uint8_t* payload, uint32_t n,
                                        uint16_t message_id) {
  if (!payload) return NW_OK;
  uint8_t* frame = payload - kFrameHeaderSize;
  // Recomputed from n, so n must be the value given to AllocFrame; the header states the padded
  // payload length.
  uint32_t total = nwFrameSize(n);
  nwWriteFrameHeader(frame, category, message_id, total - kFrameHeaderSize);
  SendRaw(frame, total);
  // The frame is freed here, so the payload pointer must not be used after SendFrame.
  FreeFrame(payload);
  return NW_OK;
}

void nwCApplicationStack::SendRaw(const uint8_t* data, uint32_t length) {
  nwDataRef ref{data, length};
  PassDown(&ref);
}

bool nwCApplicationStack::ConnectTo(const cpAddress* address) {
  if (!address) return false;
  Connect(address);
  return true;
}
