#include "layer/stream_dispatcher.h"

#include <climits>

nwCStreamDispatcher::~nwCStreamDispatcher() {
  while (entries_.GetCount() > 0) delete static_cast<Entry*>(entries_.RemoveAt(0));
}

tvResult nwCStreamDispatcher::RegisterHandler(uint16_t category, uint32_t message_id,
                                              nwMessageHandler handler, void* user) {
  entries_.AddTail(new Entry{kEntryMessage, category, message_id, handler, nullptr, user});
  return NW_OK;
}

void nwCStreamDispatcher::RegisterStreamHandler(nwStreamHandler handler, void* user) {
  entries_.AddTail(new Entry{kEntryStream, 0, 0, nullptr, handler, user});
  stream_mode_ = 1;
}

tvResult nwCStreamDispatcher::Dispatch(const uint8_t* data, uint32_t length, int32_t* consumed) {
  int32_t r = DispatchAll(data, length);
  if (consumed) *consumed = r;
  return NW_OK;
}

int32_t nwCStreamDispatcher::ParseFrame(const uint8_t* data, uint32_t length) {
  if (!data || length == 0) return 0;
  if (stream_mode_) {
    for (int32_t i = 0; i < entries_.GetCount(); ++i) {
      auto* e = static_cast<Entry*>(entries_.GetAt(i));
      if (e->kind == kEntryStream) return e->stream_handler ? e->stream_handler(data, length, e->user) : -1;
    }
    return -1;
  }
  if (length < kFrameHeaderSize) return 0;
  header_ = nwReadFrameHeader(data);
  // The peer's length is checked against the cap before any arithmetic, so 14 + length can
  // neither overflow nor make the connection buffer without end.
  if (header_.length > max_length_ || header_.length > kFrameMaxPayload) return -1;
  if (header_.length > length - kFrameHeaderSize) return 0;
  for (int32_t i = 0; i < entries_.GetCount(); ++i) {
    auto* e = static_cast<Entry*>(entries_.GetAt(i));
    if (e->kind != kEntryMessage) continue;
    if (e->category != header_.category || e->message_id != header_.message_id) continue;
    if (e->message_handler) e->message_handler(data + kFrameHeaderSize, header_.length, e->user);
    return static_cast<int32_t>(kFrameHeaderSize + header_.length);
  }
  return -1;
}

int32_t nwCStreamDispatcher::DispatchAll(const uint8_t* data, uint32_t length) {
  // The result is an i32; never offer more than it can count.
  if (length > static_cast<uint32_t>(INT32_MAX)) length = INT32_MAX;
  uint32_t consumed = 0;
  while (consumed < length && !stopped_) {
    uint32_t remaining = length - consumed;
    int32_t r = ParseFrame(data + consumed, remaining);
    if (r == 0) break;
    if (r < 0) return r;
    // A stream handler claiming more than it was given would walk the loop off the buffer.
    if (static_cast<uint32_t>(r) > remaining) return -1;
    consumed += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(consumed);
}
