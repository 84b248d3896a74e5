// Every engine message parser over arbitrary payloads, through the layer as the engine's frames
// arrive. The listener reads every text and array it is handed, so a parser that lets a pointer
// or a count run past its payload shows as an out-of-bounds read.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/engine/engine_layer.h"

namespace {

size_t g_sink = 0;

class ReadingListener : public nwICDNLocalClientEventListener {
 public:
  void OnConnected(void*) override {}
  void OnJobAccepted(const EngineJobAccepted* r, void*) override { g_sink += r->total_bytes; }
  void OnJobRefused(const EngineJobRefused* r, void*) override { g_sink += strlen(r->reason) + r->trailer[15]; }
  void OnProgress(const EngineProgress* r, void*) override {
    if (r->head.record_count > 0 && static_cast<uint32_t>(r->head.record_count) != r->item_count) std::abort();
    for (uint32_t i = 0; i < r->item_count; ++i) g_sink += strlen(r->items[i].text) + r->items[i].file_done;
  }
  void OnFileDone(const EngineFileDone* r, void*) override { g_sink += strlen(r->path) + strlen(r->source); }
  void OnFileDoneFinal(const EngineFileDoneFinal* r, void*) override {
    g_sink += strlen(r->path) + strlen(r->final_path) + strlen(r->source);
  }
  void OnJobFinished(const EngineJobFinished* r, void*) override { g_sink += r->files_failed; }
  void OnDiskNotice(const EngineDiskNotice* r, void*) override { g_sink += strlen(r->text); }
  void OnNetworkLost(const EngineNetworkNotice* r, void*) override { g_sink += r->bytes[15]; }
  void OnNetworkRestored(const EngineNetworkNotice* r, void*) override { g_sink += r->bytes[0]; }
  void OnClosed(void*) override {}
  void OnConnectFailed(void*) override {}
  void OnResumeQuestion(uint32_t job_id) override { g_sink += job_id; }
  void OnEngineState(uint32_t state, void*) override { g_sink += state; }
};

constexpr uint16_t kIds[] = {4, 11, 5, 6, 7, 8, 9, 10, 15, 16, 22};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  uint16_t id = kIds[data[0] % (sizeof kIds / sizeof kIds[0])];
  uint32_t n = static_cast<uint32_t>(size - 1);
  // A frame whose length is exactly the payload (no padding to hide a missing NUL), in a buffer
  // of exactly that size.
  auto* frame = static_cast<uint8_t*>(std::malloc(14 + n));
  nwWriteFrameHeader(frame, kFrameCategoryEngine, id, n);
  std::memcpy(frame + 14, data + 1, n);
  ReadingListener listener;
  auto* layer = new nwCCDNLocalClientLayer;
  layer->AddRef();
  layer->SetListener(&listener, nullptr);
  int32_t r = layer->OnReceive(frame, 14 + n);
  if (r != static_cast<int32_t>(14 + n)) std::abort();
  layer->Release();
  std::free(frame);
  return 0;
}
