#pragma once
// Cuts a received byte stream into local frames and hands each whole frame to the handler
// registered for its (category, message id), or hands the raw stream to one stream handler.
// Embedded by value in every layer; a connection without layers may own one of its own.

#include <cstdint>

#include "connection/qos_context.h"
#include "layer/frame.h"
#include "object/unknown.h"
#include "util/ptr_list.h"

// Engine replies are small; anything beyond this is a broken or hostile peer, not a message.
inline constexpr uint32_t kFrameDefaultMaxLength = 1u << 20;

class nwCStreamDispatcher : public tvTRefCounted<tvIUnknown> {
 public:
  nwCStreamDispatcher() = default;
  nwCStreamDispatcher(const nwCStreamDispatcher&) = delete;
  nwCStreamDispatcher& operator=(const nwCStreamDispatcher&) = delete;
  ~nwCStreamDispatcher() override;

  virtual tvResult RegisterHandler(uint16_t category, uint32_t message_id, nwMessageHandler handler,
                                   void* user);
  // Runs the frame loop over the bytes; *consumed gets its result.
  virtual tvResult Dispatch(const uint8_t* data, uint32_t length, int32_t* consumed);
  virtual void RegisterStreamHandler(nwStreamHandler handler, void* user);

  // One frame at the front of the bytes: 0 to wait for more, the frame's size once handled, -1
  // when nobody takes it or its length is beyond the limit.
  int32_t ParseFrame(const uint8_t* data, uint32_t length);
  // Frames in order until the bytes run out or one is incomplete: bytes consumed, or a negative
  // result that closes the connection.
  int32_t DispatchAll(const uint8_t* data, uint32_t length);

  // Set once the owning layer is closed: nothing buffered or arriving later reaches a handler.
  void Stop() { stopped_ = 1; }
  bool stopped() const { return stopped_ != 0; }
  bool stream_mode() const { return stream_mode_ != 0; }

  // Largest header length accepted from the peer.
  void SetMaxFrameLength(uint32_t max_length) { max_length_ = max_length; }
  uint32_t max_frame_length() const { return max_length_; }
  const nwFrameHeader& current_header() const { return header_; }

 private:
  struct Entry {
    uint8_t kind;  // kEntryMessage or kEntryStream
    uint16_t category;
    uint32_t message_id;
    nwMessageHandler message_handler;
    nwStreamHandler stream_handler;
    void* user;
  };
  static constexpr uint8_t kEntryStream = 0;
  static constexpr uint8_t kEntryMessage = 1;

  nwFrameHeader header_;
  tvCPtrList entries_;
  uint8_t stream_mode_ = 0;
  uint8_t stopped_ = 0;
  uint32_t max_length_ = kFrameDefaultMaxLength;
};
