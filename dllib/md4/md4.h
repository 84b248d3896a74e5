#pragma once
// MD4 message digest (RFC 1320). The engine's update server publishes MD4 block hashes, and
// OpenSSL keeps MD4 only in its legacy provider, so the library carries its own.

#include <cstdint>

class ctCMD4 {
 public:
  static constexpr uint32_t kDigestSize = 16;

  ctCMD4() { Init(); }
  virtual ~ctCMD4() = default;
  ctCMD4(const ctCMD4&) = delete;
  ctCMD4& operator=(const ctCMD4&) = delete;

  void Init();
  // Returns 0 for null data or a length of 2^31 or more (a negative count to older callers).
  int Update(const void* data, uint32_t length);
  // Writes the digest and returns 1; 0 for a null output. The object is spent afterwards.
  int Final(uint8_t* digest);

 private:
  void Transform(const uint8_t* block);

  uint32_t state_[4];
  uint32_t bit_count_[2];  // low word, high word
  uint32_t block_[16];     // input bytes waiting, in little-endian word order
  uint32_t held_ = 0;      // bytes waiting in block_ (0-63)
};

// Convenience for callers that hash one buffer whole (block lists, tests, fixtures).
void ctMD4Digest(const void* data, uint32_t length, uint8_t digest[ctCMD4::kDigestSize]);
