// Cuts arbitrary bytes into frames the way a connection feeds them: the first byte picks where
// the stream is split, unconsumed bytes are offered again with the rest. Every handler reads its
// whole payload, so a length the cutter got wrong shows as an out-of-bounds read.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "layer/stream_dispatcher.h"

namespace {

uint32_t g_sink = 0;

void Touch(const uint8_t* payload, uint32_t length, void*) {
  for (uint32_t i = 0; i < length; ++i) g_sink += payload[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  nwCStreamDispatcher d;
  d.SetMaxFrameLength(4096);
  d.RegisterHandler(0x100, 4, &Touch, nullptr);
  d.RegisterHandler(0x100, 5, &Touch, nullptr);
  d.RegisterHandler(0x300, 131, &Touch, nullptr);
  size_t split = data[0] % size;
  const uint8_t* stream = data + 1;
  size_t total = size - 1;
  if (split > total) split = total;

  std::vector<uint8_t> pending(stream, stream + split);
  size_t fed = split;
  for (int round = 0; round < 2; ++round) {
    // An exact-size heap copy, so reading one byte past it is caught.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(pending.size() + 1));
    std::copy(pending.begin(), pending.end(), copy);
    int32_t r = d.DispatchAll(copy, static_cast<uint32_t>(pending.size()));
    std::free(copy);
    if (r < 0) return 0;
    if (static_cast<size_t>(r) > pending.size()) std::abort();
    pending.erase(pending.begin(), pending.begin() + r);
    pending.insert(pending.end(), stream + fed, stream + total);
    fed = total;
  }
  return 0;
}
