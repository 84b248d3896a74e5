#pragma once
// Tests: what every stand-in for a connection answers alike, whether it carries bytes in memory
// or over a real socket: it keeps the event flags and the remote address, takes no message
// handlers, has no send buffer of its own, and a close request closes at once. The rest is each
// stand-in's own.

#include <cstdint>

#include "connection/qos_context.h"

class QoSContextStub : public tvIQoSContext {
 public:
  tvResult SetFlags(uint32_t flags) override {
    flags_ = flags;
    return CP_OK;
  }
  tvResult AddFlags(uint32_t flags) override {
    flags_ |= flags;
    return CP_OK;
  }
  tvResult RemoveFlags(uint32_t flags) override {
    flags_ &= ~flags;
    return CP_OK;
  }
  tvResult SetRemoteAddress(cpAddress address) override {
    remote_ = address;
    return CP_OK;
  }
  tvResult GetRemoteAddress(const cpAddress** out) override {
    *out = &remote_;
    return CP_OK;
  }
  tvResult RegisterHandler(uint16_t, uint32_t, nwMessageHandler, void*) override { return CP_FAIL; }
  tvResult GetSendBuffer(const uint8_t**, uint32_t*) override { return CP_FAIL; }
  tvResult NoOperation(uint32_t, uint32_t) override { return CP_OK; }
  tvResult RequestClose() override { return Close(); }

 protected:
  explicit QoSContextStub(uint32_t flags = 0) : flags_(flags) {}

  uint32_t flags_;
  cpAddress remote_{};
};
