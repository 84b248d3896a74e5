#pragma once
// Byte strings for test peers and golden tests, built field by field from the frame layout as the
// tests read it. Deliberately independent of the network core's writers, so that a fault in those
// cannot cancel itself out in a test.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trxtest {

class WireBytes {
 public:
  WireBytes& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  WireBytes& u16(uint16_t v) { return le(v, 2); }
  WireBytes& u32(uint32_t v) { return le(v, 4); }
  WireBytes& u64(uint64_t v) { return le(v, 8); }
  WireBytes& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  WireBytes& fill(size_t n, uint8_t v) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  // The text's bytes, then zeros up to `width` (a fixed char[width] field).
  WireBytes& field(const std::string& text, size_t width) {
    b_.insert(b_.end(), text.begin(), text.end());
    return zeros(width - text.size());
  }
  // The text and its NUL.
  WireBytes& cstr(const std::string& text) {
    b_.insert(b_.end(), text.begin(), text.end());
    return u8(0);
  }
  WireBytes& raw(const std::string& text) {
    b_.insert(b_.end(), text.begin(), text.end());
    return *this;
  }
  WireBytes& raw(const std::vector<uint8_t>& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  WireBytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> b_;
};

// A whole frame: 14-byte header, payload, zeros to the next multiple of 8; the length field is
// everything after the header.
inline std::vector<uint8_t> MakeFrame(uint16_t category, uint16_t id, const std::vector<uint8_t>& payload) {
  size_t total = (14 + payload.size() + 7) / 8 * 8;
  WireBytes w;
  w.u16(category).u16(id).zeros(6).u32(static_cast<uint32_t>(total - 14)).raw(payload);
  w.zeros(total - w.size());
  return w.bytes();
}

}  // namespace trxtest
