#pragma once
// The local frame: the 14-byte header in front of every message to the download engine and the
// agent service, and the little-endian field access that the protocols on it share.
//
//   u16 category | u16 message id | 6 zero bytes | u32 length | payload | 0-7 zero bytes
//
// The whole frame is zero-padded to a multiple of 8 bytes and the length counts that padding, so
// a receiver sees every payload followed by up to 7 zero bytes and reads fields from its start.

#include <cstdint>
#include <cstring>

inline constexpr uint32_t kFrameHeaderSize = 14;
inline constexpr uint32_t kFrameAlignment = 8;

inline constexpr uint16_t kFrameCategoryEngine = 0x100;
inline constexpr uint16_t kFrameCategoryEngineFileList = 0x102;
inline constexpr uint16_t kFrameCategoryAgent = 0x300;

// Largest payload a frame can carry with its padding while its whole size still fits in the i32
// that reports consumed bytes.
inline constexpr uint32_t kFrameMaxPayload = 0x7FFFFFF0u - kFrameHeaderSize;

struct nwFrameHeader {
  uint16_t category = 0;
  uint16_t message_id = 0;
  uint32_t length = 0;  // everything after the header: payload and padding
};

// Size of the whole padded frame for a payload of n bytes; 0 when n exceeds kFrameMaxPayload.
constexpr uint32_t nwFrameSize(uint32_t n) {
  if (n > kFrameMaxPayload) return 0;
  return (kFrameHeaderSize + n + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

inline void nwPutU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
inline void nwPutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void nwPutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t nwGetU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
inline uint32_t nwGetU32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
inline uint64_t nwGetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

inline void nwWriteFrameHeader(uint8_t* at, uint16_t category, uint16_t message_id,
                               uint32_t length) {
  nwPutU16(at, category);
  nwPutU16(at + 2, message_id);
  std::memset(at + 4, 0, 6);
  nwPutU32(at + 10, length);
}

// The caller has checked that kFrameHeaderSize bytes are there; bytes 4-9 are ignored.
inline nwFrameHeader nwReadFrameHeader(const uint8_t* at) {
  nwFrameHeader h;
  h.category = nwGetU16(at);
  h.message_id = nwGetU16(at + 2);
  h.length = nwGetU32(at + 10);
  return h;
}

// Bounded reads from a received payload: every accessor fails instead of touching a byte at or
// beyond the length it was given, so a message handler cannot be walked off its frame.
class nwCPayloadReader {
 public:
  nwCPayloadReader(const uint8_t* data, uint32_t length) : data_(data), length_(data ? length : 0) {}

  uint32_t length() const { return length_; }
  bool Has(uint32_t offset, uint32_t width) const {
    return offset <= length_ && width <= length_ - offset;
  }
  bool U8(uint32_t offset, uint8_t* out) const {
    if (!Has(offset, 1)) return false;
    *out = data_[offset];
    return true;
  }
  bool U32(uint32_t offset, uint32_t* out) const {
    if (!Has(offset, 4)) return false;
    *out = nwGetU32(data_ + offset);
    return true;
  }
  bool U64(uint32_t offset, uint64_t* out) const {
    if (!Has(offset, 8)) return false;
    *out = nwGetU64(data_ + offset);
    return true;
  }
  bool Bytes(uint32_t offset, void* out, uint32_t width) const {
    if (!Has(offset, width)) return false;
    std::memcpy(out, data_ + offset, width);
    return true;
  }
  // Copies up to `available` bytes that lie within the payload and zero-fills the rest: for
  // fields that this system carries but never reads.
  void BytesOrZero(uint32_t offset, void* out, uint32_t width) const {
    uint32_t available = offset < length_ ? length_ - offset : 0;
    if (available > width) available = width;
    if (available) std::memcpy(out, data_ + offset, available);
    std::memset(static_cast<uint8_t*>(out) + available, 0, width - available);
  }
  // A fixed char[width] field copied out and always NUL-terminated: the peer may fill it whole.
  bool CharField(uint32_t offset, char* out, uint32_t width) const {
    if (width == 0 || !Has(offset, width)) return false;
    std::memcpy(out, data_ + offset, width);
    out[width - 1] = '\0';
    return true;
  }
  // A NUL-terminated text at offset whose NUL lies within the payload. *next is the offset just
  // past the NUL.
  bool Text(uint32_t offset, const char** out, uint32_t* next) const {
    if (offset >= length_) return false;
    const void* nul = std::memchr(data_ + offset, 0, length_ - offset);
    if (!nul) return false;
    *out = reinterpret_cast<const char*>(data_ + offset);
    *next = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - data_) + 1;
    return true;
  }

 private:
  const uint8_t* data_;
  uint32_t length_;
};

// Writes a text into a fixed zero-filled field of `width` bytes, cut so that a NUL always fits;
// nothing is written past the field.
inline void nwPutCharField(uint8_t* field, uint32_t width, const char* text) {
  std::memset(field, 0, width);
  if (!text || width == 0) return;
  size_t n = strnlen(text, width - 1);
  std::memcpy(field, text, n);
}
