/*
 * Keeps layers_ ordered from top (front) to bottom (back). AddLayer creates each layer by class id
 * and makes this connection its context. PassDown moves a layer's outgoing bytes to the layer
 * below, and the bottom layer's bytes land in wire_; PassUp and NotifyConnectedAbove move bytes
 * and notices to the layer above. Receive, Connected, HostUnreachable and Notify all start at the
 * bottom layer. Once Close sets closed_, Receive ignores input, wire_ takes no more bytes and
 * Connected stops walking.
 */
#pragma once
// Test-only: a connection without a socket. It stacks real layers by class id, records what the
// lowest layer sends, and feeds received bytes and connection events to the layers the way a
// connection does (unconsumed bytes are offered again, first, with the next ones).

#include <string>
#include <vector>

#include "connection/qos_context_stub.h"
#include "object/smart_ptr.h"

class FakeConnection : public QoSContextStub {
 public:
  // Starts with the connect-failed, send-drained and idle-timeout event flags set, so a test can
  // see a layer remove one; the HTTP layer's Open removes send-drained.
  FakeConnection() : QoSContextStub(kQoSEventConnectFailed | kQoSEventSendDrained | kQoSEventIdleTimeout) {}
  // Detaches each layer from this connection, bottom first, before dropping the entry that holds
  // it.
  ~FakeConnection() override {
    while (!layers_.empty()) {
      layers_.back().stack->SetContext(nullptr);
      layers_.pop_back();
    }
  }
  // No reference count is kept: Release deletes nothing, so the fake lives exactly as long as its
  // scope, even inside a smart pointer.
  tvResult AddRef() override { return TV_OK; }
  tvResult Release() override { return TV_OK; }
  tvResult QueryInterface(uint32_t, void**) override { return TV_E_NOINTERFACE; }

  tvResult Open(uint32_t, uint32_t flags, cpSocketRecord*) override {
    flags_ = flags;
    return CP_OK;
  }
  tvResult SetActionParam(uint32_t, const uint32_t*) override { return CP_OK; }
  tvResult SetAction(uint32_t) override { return CP_OK; }
  tvResult SetOption(uint32_t, const uint32_t*) override { return CP_OK; }
  tvResult GetState(uint32_t* out) override {
    *out = closed_ ? kQoSStateClosed : kQoSStateIdle;
    return CP_OK;
  }
  tvResult Connect(cpAddress address) override {
    ++connect_calls_;
    connected_to_ = address;
    return CP_OK;
  }
  tvResult Connect(cpAddress address, uint32_t) override { return Connect(address); }
  // Bytes from an unknown layer, or null data, are dropped with CP_OK. With layers [HTTP, TLS],
  // the HTTP layer's request goes to TLS's Send, and TLS's output is appended to wire_ unless the
  // connection is closed.
  tvResult PassDown(nwIQoSNetStack* layer, const nwDataRef* data) override {
    int i = IndexOf(layer);
    if (i < 0 || data == nullptr) return CP_OK;
    if (i + 1 == static_cast<int>(layers_.size())) {
      if (!closed_) wire_.append(reinterpret_cast<const char*>(data->data), data->length);
    } else {
      layers_[i + 1].stack->Send(data);
    }
    return CP_OK;
  }
  // A nonzero at_bottom places the new layer below all others, and zero places it on top. The call
  // fails when the class id creates nothing or the object has no stack interface.
  tvResult AddLayer(tvClassId id, uint32_t at_bottom) override {
    tvIUnknown* object = tvCreateObject(id);
    if (object == nullptr) return CP_FAIL;
    Entry entry{tvSmartPtr(object), nullptr, id};
    void* stack = nullptr;
    if (tvFailed(object->QueryInterface(IID_nwIQoSNetStack, &stack))) return CP_FAIL;
    entry.stack = static_cast<nwIQoSNetStack*>(stack);
    entry.stack->SetContext(this);
    if (at_bottom) {
      layers_.push_back(entry);
    } else {
      layers_.insert(layers_.begin(), entry);
    }
    return CP_OK;
  }
  // Returns the first layer with that class id; out may be null when the caller only asks whether
  // the layer is present.
  tvResult GetLayer(tvClassId id, tvIUnknown** out) override {
    for (Entry& e : layers_) {
      if (e.id == id) {
        if (out) *out = e.holder.Get();
        return CP_OK;
      }
    }
    return CP_FAIL;
  }
  tvResult EnableEvents() override { return CP_OK; }
  // A second Close does nothing. Layers hear OnClose bottom first.
  tvResult Close() override {
    if (closed_) return CP_OK;
    closed_ = true;
    // Held for the walk: a layer's listener may drop its hold on the connection meanwhile.
    std::vector<Entry> layers = layers_;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) it->stack->OnClose();
    return CP_OK;
  }
  tvIUnknown* GetTopLayer() override { return layers_.empty() ? nullptr : layers_.front().holder.Get(); }
  // Only the layer directly above is told; the top layer, or an unknown one, tells nobody.
  tvResult NotifyConnectedAbove(nwIQoSNetStack* layer) override {
    int i = IndexOf(layer);
    if (i > 0) layers_[i - 1].stack->OnConnected();
    return CP_OK;
  }
  // Returns what the layer above consumed; for the top layer or an unknown one, it returns 0.
  int32_t PassUp(nwIQoSNetStack* layer, const uint8_t* data, uint32_t length) override {
    int i = IndexOf(layer);
    if (i <= 0) return 0;
    return layers_[i - 1].stack->OnReceive(data, length);
  }
  tvResult SendBytes(const uint8_t*, uint32_t) override { return CP_OK; }
  tvResult GetReceiveRate(uint32_t* out) override {
    *out = 0;
    return CP_OK;
  }
  tvResult GetSendRate(uint32_t* out) override {
    *out = 0;
    return CP_OK;
  }
  tvResult GetQueuedBytes(uint32_t* out) override {
    *out = 0;
    return CP_OK;
  }
  tvResult GetHostName(const char** out) override {
    if (out == nullptr) return CP_FAIL;
    *out = host_.c_str();
    return CP_OK;
  }
  // A 300-character name is stored cut to its first 255 characters.
  tvResult SetHostName(const char* name) override {
    if (name == nullptr) return CP_FAIL;
    host_ = std::string(name).substr(0, 255);
    return CP_OK;
  }
  tvResult MarkAddressGood() override { return CP_OK; }
  tvResult MarkAddressBad() override { return CP_OK; }

  // Driving the layers as the socket would.
  void Connected() {
    // Walks bottom to top and stops when a layer answers false or when the connection has closed
    // in the meantime.
    for (auto it = layers_.rbegin(); it != layers_.rend() && !closed_; ++it) {
      if (!it->stack->OnConnected()) break;
    }
  }
  void HostUnreachable() {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (!it->stack->OnHostUnreachable()) break;
    }
  }
  void Notify(uint32_t code) {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (!it->stack->OnNotify(code, 0)) break;
    }
  }
  // Returns the bottom layer's unconsumed bytes plus the new ones. A result below zero, or above
  // the offered size, closes the connection. Otherwise the consumed prefix is cut: pending
  // "0123456789" with a result of 3 leaves "3456789" for the next call, even an empty one.
  void Receive(const std::string& bytes) {
    if (closed_ || layers_.empty()) return;
    pending_ += bytes;
    std::vector<Entry> layers = layers_;  // the stack stays alive for the call
    int32_t r = layers.back().stack->OnReceive(reinterpret_cast<const uint8_t*>(pending_.data()),
                                               static_cast<uint32_t>(pending_.size()));
    if (r < 0 || static_cast<size_t>(r) > pending_.size()) {
      Close();
      return;
    }
    pending_.erase(0, static_cast<size_t>(r));
  }
  // Swapping empties wire_, so each call returns only the bytes sent since the previous call.
  std::string TakeWire() {
    std::string out;
    out.swap(wire_);
    return out;
  }

  bool closed() const { return closed_; }
  uint32_t flags() const { return flags_; }
  int connect_calls() const { return connect_calls_; }
  cpAddress connected_to() const { return connected_to_; }
  const std::string& host() const { return host_; }
  const std::string& pending() const { return pending_; }
  size_t layer_count() const { return layers_.size(); }
  tvClassId layer_id(size_t i) const { return layers_[i].id; }

 private:
  // holder keeps the layer object alive, also in the vector copies made during callbacks; stack
  // serves every call to the layer; id answers GetLayer and layer_id.
  struct Entry {
    tvSmartPtr holder;
    nwIQoSNetStack* stack;
    tvClassId id;
  };
  int IndexOf(nwIQoSNetStack* layer) const {
    for (size_t i = 0; i < layers_.size(); ++i) {
      if (layers_[i].stack == layer) return static_cast<int>(i);
    }
    return -1;
  }

  std::vector<Entry> layers_;
  std::string wire_;
  std::string pending_;
  std::string host_;
  cpAddress connected_to_{};
  int connect_calls_ = 0;
  bool closed_ = false;
};
