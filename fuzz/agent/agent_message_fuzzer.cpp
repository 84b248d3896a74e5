// The agent layer over arbitrary received bytes, cut at every frame boundary the layer finds.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/agent/agent_layer.h"

namespace {

// Sum of every reply value, so the callback has an effect the optimizer cannot drop.
uint32_t g_sink = 0;

class Listener : public nwIAgentListener {
 public:
  void OnConnected(void*) override {}
  // Any reply value above 255 is treated as a failure and aborts the run.
  void OnReply(void*, uint32_t value) override {
    if (value > 255) std::abort();
    g_sink += value;
  }
  void OnClosed(void*) override {}
  void OnConnectFailed(void*) override {}
  void OnTimeout(void*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs above 131072 bytes (1 << 17) are skipped.
  if (size > 1 << 17) return 0;
  // An exact-size heap copy, so a read past the input is caught; an empty input still gets a
  // one-byte buffer.
  auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  Listener listener;
  auto* layer = new nwCAgentLayer;
  layer->AddRef();
  layer->SetListener(&listener, nullptr);
  int32_t r = layer->OnReceive(copy, static_cast<uint32_t>(size));
  // The layer may not report consuming more bytes than it was offered.
  if (r > static_cast<int32_t>(size)) std::abort();
  layer->Release();
  std::free(copy);
  return 0;
}
