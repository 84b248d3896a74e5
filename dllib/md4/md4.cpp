/*
 * Implements MD4 over a byte stream: Update feeds whole 64-byte blocks to Transform straight from
 * the caller's buffer, keeps any remainder in block_, and counts bits in two 32-bit words. Final
 * appends padding and length through Update itself and writes the state words little-endian;
 * ctMD4Digest runs the whole sequence for one buffer.
 */
#include "md4/md4.h"

#include <cstring>

namespace {

// Shift counts used are 3 to 19, never 0, so x >> (32 - n) never shifts by 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// F takes y where x has a 1 bit and z elsewhere; G is the bitwise majority; H is parity.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

}  // namespace

void ctCMD4::Init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bit_count_[0] = bit_count_[1] = 0;
  std::memset(block_, 0, sizeof(block_));
  held_ = 0;
}

void ctCMD4::Transform(const uint8_t* in) {
  uint32_t x[16];
  // LoadLe32 makes the result independent of host byte order.
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(in + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

#define R1(a, b, c, d, k, s) a = Rotl(a + F(b, c, d) + x[k], s)
#define R2(a, b, c, d, k, s) a = Rotl(a + G(b, c, d) + x[k] + 0x5a827999u, s)
#define R3(a, b, c, d, k, s) a = Rotl(a + H(b, c, d) + x[k] + 0x6ed9eba1u, s)
  R1(a, b, c, d, 0, 3);  R1(d, a, b, c, 1, 7);  R1(c, d, a, b, 2, 11);  R1(b, c, d, a, 3, 19);
  R1(a, b, c, d, 4, 3);  R1(d, a, b, c, 5, 7);  R1(c, d, a, b, 6, 11);  R1(b, c, d, a, 7, 19);
  R1(a, b, c, d, 8, 3);  R1(d, a, b, c, 9, 7);  R1(c, d, a, b, 10, 11); R1(b, c, d, a, 11, 19);
  R1(a, b, c, d, 12, 3); R1(d, a, b, c, 13, 7); R1(c, d, a, b, 14, 11); R1(b, c, d, a, 15, 19);

  R2(a, b, c, d, 0, 3);  R2(d, a, b, c, 4, 5);  R2(c, d, a, b, 8, 9);   R2(b, c, d, a, 12, 13);
  R2(a, b, c, d, 1, 3);  R2(d, a, b, c, 5, 5);  R2(c, d, a, b, 9, 9);   R2(b, c, d, a, 13, 13);
  R2(a, b, c, d, 2, 3);  R2(d, a, b, c, 6, 5);  R2(c, d, a, b, 10, 9);  R2(b, c, d, a, 14, 13);
  R2(a, b, c, d, 3, 3);  R2(d, a, b, c, 7, 5);  R2(c, d, a, b, 11, 9);  R2(b, c, d, a, 15, 13);

  R3(a, b, c, d, 0, 3);  R3(d, a, b, c, 8, 9);  R3(c, d, a, b, 4, 11);  R3(b, c, d, a, 12, 15);
  R3(a, b, c, d, 2, 3);  R3(d, a, b, c, 10, 9); R3(c, d, a, b, 6, 11);  R3(b, c, d, a, 14, 15);
  R3(a, b, c, d, 1, 3);  R3(d, a, b, c, 9, 9);  R3(c, d, a, b, 5, 11);  R3(b, c, d, a, 13, 15);
  R3(a, b, c, d, 3, 3);  R3(d, a, b, c, 11, 9); R3(c, d, a, b, 7, 11);  R3(b, c, d, a, 15, 15);
#undef R1
#undef R2
#undef R3

  // Adding the round results into the state, rather than replacing it, chains each block onto the
  // previous ones.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

int ctCMD4::Update(const void* data, uint32_t length) {
  if (data == nullptr || length >= 0x80000000u) return 0;
  if (length == 0) return 1;
  const uint8_t* p = static_cast<const uint8_t*>(data);

  const uint32_t low = bit_count_[0];
  // Worked: length 2^29 makes length << 3 wrap to 0, so the low word is unchanged with no carry,
  // and length >> 29 adds 1 to the high word: 2^32 bits.
  bit_count_[0] = low + (length << 3);
  if (bit_count_[0] < low) ++bit_count_[1];
  bit_count_[1] += length >> 29;

  uint8_t* buffer = reinterpret_cast<uint8_t*>(block_);
  // Topping up the held partial block first keeps bytes in order; if the input cannot fill it,
  // nothing is transformed.
  if (held_ != 0) {
    const uint32_t room = 64 - held_;
    if (length < room) {
      std::memcpy(buffer + held_, p, length);
      held_ += length;
      return 1;
    }
    std::memcpy(buffer + held_, p, room);
    Transform(buffer);
    p += room;
    length -= room;
    held_ = 0;
  }
  // Whole blocks straight from the caller's bytes: no copy on the bulk path.
  for (; length >= 64; p += 64, length -= 64) Transform(p);
  if (length != 0) {
    std::memcpy(buffer, p, length);
    held_ = length;
  }
  return 1;
}

int ctCMD4::Final(uint8_t* digest) {
  if (digest == nullptr) return 0;
  uint8_t length_bytes[8];
  // Captured before padding, because the Update calls below also advance bit_count_.
  StoreLe32(length_bytes, bit_count_[0]);
  StoreLe32(length_bytes + 4, bit_count_[1]);

  // One 0x80 byte, then zeros up to 56 mod 64, then the 64-bit bit count.
  static const uint8_t kPadding[64] = {0x80};
  // held_ 10 gives pad 46 and one last block; held_ 60 gives 60, reaching 120, so the length lands
  // in a second block.
  const uint32_t pad = held_ < 56 ? 56 - held_ : 120 - held_;
  Update(kPadding, pad);
  Update(length_bytes, 8);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state_[i]);
  return 1;
}

void ctMD4Digest(const void* data, uint32_t length, uint8_t digest[ctCMD4::kDigestSize]) {
  ctCMD4 md4;
  static const uint8_t kNothing = 0;
  // Update refuses null data even for length 0, so empty input is hashed from a dummy byte
  // instead.
  md4.Update(length == 0 ? &kNothing : data, length);
  md4.Final(digest);
}
