#pragma once
// The one interface through which a connection sees each layer of its stack, and through which a
// layer talks to the connection below and around it. Index 0 of a stack is the top layer; data goes
// down with PassDown and comes up with PassUp. A layer keeps its connection without a reference:
// the connection owns its layers, never the reverse.

#include <cstdint>

#include "object/class_ids.h"
#include "object/unknown.h"
#include "socket/address.h"

class tvIQoSContext;

// Data handed down a stack. The receiver does not own the bytes and copies what it keeps.
struct nwDataRef {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

class nwIQoSNetStack : public tvIUnknown {
 public:
  // Forwarded to the connection; a layer is asked for rates only while it is stacked.
  virtual tvResult GetReceiveRate(uint32_t* bytes_per_second);
  virtual tvResult GetSendRate(uint32_t* bytes_per_second);
  // Data coming from the layer above.
  virtual void Send(const nwDataRef* data) = 0;
  virtual void Close();
  // Connection events, called from the lowest layer up; false stops the walk there.
  virtual bool OnConnected() = 0;
  virtual bool OnHostUnreachable() = 0;
  virtual bool OnNotify(uint32_t code, uint32_t argument) = 0;
  // Received bytes (lowest layer only); returns how many were consumed.
  virtual int32_t OnReceive(const uint8_t* data, uint32_t length) = 0;
  virtual void OnClose() = 0;
  virtual void SetFlags(uint32_t flags);
  virtual void AddFlags(uint32_t flags);
  virtual void RemoveFlags(uint32_t flags);
  virtual void Connect(const cpAddress* address);
  virtual void NotifyConnectedAbove();
  virtual int32_t PassUp(const uint8_t* data, uint32_t length);
  virtual void PassDown(const nwDataRef* data);

  // Set by the connection when it adds the layer.
  void SetContext(tvIQoSContext* context) { context_ = context; }
  tvIQoSContext* GetContext() const { return context_; }

  // Plain forwards to the connection; CP_FAIL without one.
  tvResult GetLayer(tvClassId id, tvIUnknown** out);
  tvResult AddLayer(tvClassId id, uint32_t at_bottom);
  tvResult GetRemoteAddress(const cpAddress** out);
  tvResult SetRemoteAddress(const cpAddress& address);
  tvResult GetHostName(const char** out);
  tvResult SetHostName(const char* name);

 protected:
  tvIQoSContext* context_ = nullptr;
};

#include "connection/qos_context.h"  // the forwards below need the whole connection interface

inline tvResult nwIQoSNetStack::GetReceiveRate(uint32_t* out) {
  return context_ ? context_->GetReceiveRate(out) : CP_FAIL;
}
inline tvResult nwIQoSNetStack::GetSendRate(uint32_t* out) {
  return context_ ? context_->GetSendRate(out) : CP_FAIL;
}
inline void nwIQoSNetStack::Close() {
  if (context_) context_->Close();
}
inline void nwIQoSNetStack::SetFlags(uint32_t flags) {
  if (context_) context_->SetFlags(flags);
}
inline void nwIQoSNetStack::AddFlags(uint32_t flags) {
  if (context_) context_->AddFlags(flags);
}
inline void nwIQoSNetStack::RemoveFlags(uint32_t flags) {
  if (context_) context_->RemoveFlags(flags);
}
inline void nwIQoSNetStack::Connect(const cpAddress* address) {
  if (context_ && address) context_->Connect(*address);
}
inline void nwIQoSNetStack::NotifyConnectedAbove() {
  if (context_) context_->NotifyConnectedAbove(this);
}
inline int32_t nwIQoSNetStack::PassUp(const uint8_t* data, uint32_t length) {
  return context_ ? context_->PassUp(this, data, length) : 0;
}
inline void nwIQoSNetStack::PassDown(const nwDataRef* data) {
  if (context_) context_->PassDown(this, data);
}
inline tvResult nwIQoSNetStack::GetLayer(tvClassId id, tvIUnknown** out) {
  return context_ ? context_->GetLayer(id, out) : CP_FAIL;
}
inline tvResult nwIQoSNetStack::AddLayer(tvClassId id, uint32_t at_bottom) {
  return context_ ? context_->AddLayer(id, at_bottom) : CP_FAIL;
}
inline tvResult nwIQoSNetStack::GetRemoteAddress(const cpAddress** out) {
  return context_ ? context_->GetRemoteAddress(out) : CP_FAIL;
}
inline tvResult nwIQoSNetStack::SetRemoteAddress(const cpAddress& address) {
  return context_ ? context_->SetRemoteAddress(address) : CP_FAIL;
}
inline tvResult nwIQoSNetStack::GetHostName(const char** out) {
  return context_ ? context_->GetHostName(out) : CP_FAIL;
}
inline tvResult nwIQoSNetStack::SetHostName(const char* name) {
  return context_ ? context_->SetHostName(name) : CP_FAIL;
}
