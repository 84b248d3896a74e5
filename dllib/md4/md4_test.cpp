/*
 * Checks the MD4 code four ways: against fixed digests, against input fed in pieces, against
 * OpenSSL, and against input the API must refuse. Hex turns digests into lowercase text. Md4 wraps
 * the one-shot ctMD4Digest. Pattern gives seeded pseudo-random bytes, so each length always hashes
 * the same data. The block-hash tests check two things. MakeBlockHashes must lay out one 16-byte
 * digest per kHashBlockSize block and then a final digest. CheckBlockHashes must accept only that
 * exact list for that exact data.
 */
#include "md4/md4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "md4/block_hashes.h"

namespace {

using Digest = std::array<uint8_t, 16>;

// Each byte becomes two characters, high nibble first, so the byte 0xA5 gives "a5" and a 16-byte
// digest gives 32 characters.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // For a uint8_t, both p[i] >> 4 and p[i] & 15 fall in 0..15, so every index stays inside the
    // sixteen digits of kHex.
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// The length is narrowed to uint32_t. The largest input in these tests is under 300000 bytes, so
// nothing is cut off.
Digest Md4(const std::vector<uint8_t>& data) {
  Digest d{};
  ctMD4Digest(data.data(), static_cast<uint32_t>(data.size()), d.data());
  return d;
}

// Each byte takes the low 8 bits of one mt19937 output. The same seed yields the same prefix, so
// Pattern(n, 1) and Pattern(n + 1, 1) agree on their first n bytes.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Each input goes through a single Update, then Final. On a mismatch the quoted input is printed
// next to the failing comparison.
TEST(Md4Test, Rfc1320Vectors) {
  const struct {
    const char* input;
    const char* digest;
  } kCases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : kCases) {
    // A fresh context per case, so no state from the previous input leaks into the next digest.
    ctCMD4 md4;
    // Update and Final both signal success with 1.
    ASSERT_EQ(md4.Update(c.input, static_cast<uint32_t>(std::strlen(c.input))), 1);
    uint8_t out[16];
    ASSERT_EQ(md4.Final(out), 1);
    EXPECT_EQ(Hex(out, 16), c.digest) << '"' << c.input << '"';
  }
}

// Pieces that straddle the 55/56/64-byte padding boundaries must give the one-shot digest.
TEST(Md4Test, PiecesAcrossPaddingBoundariesMatchOneShot) {
  for (size_t total : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u}) {
    // The total doubles as the seed, so every piece size for one total hashes identical bytes and
    // can be compared with the same one-shot digest.
    const std::vector<uint8_t> data = Pattern(total, static_cast<uint32_t>(total));
    const Digest whole = Md4(data);
    for (size_t piece : {1u, 3u, 7u, 55u, 56u, 63u, 64u, 65u}) {
      ctCMD4 md4;
      for (size_t off = 0; off < total; off += piece) {
        // The last piece shrinks to what remains. With total 57 and piece 56, for example, Update
        // gets 56 bytes and then 1. A total of 0 skips the loop, so only Final on an empty context
        // is compared.
        const size_t n = std::min(piece, total - off);
        ASSERT_EQ(md4.Update(data.data() + off, static_cast<uint32_t>(n)), 1);
      }
      Digest d{};
      md4.Final(d.data());
      EXPECT_EQ(d, whole) << "total " << total << " piece " << piece;
    }
  }
}

// Update must refuse a null pointer, and any length with the top bit set, without taking anything
// in. A zero length with a real pointer is accepted. That is why the digest at the end equals the
// empty input's.
TEST(Md4Test, RefusesNullAndNegativeLengths) {
  ctCMD4 md4;
  EXPECT_EQ(md4.Update(nullptr, 4), 0);
  const char x = 'x';
  EXPECT_EQ(md4.Update(&x, 0x80000000u), 0);
  EXPECT_EQ(md4.Update(&x, 0xFFFFFFFFu), 0);
  EXPECT_EQ(md4.Update(&x, 0), 1);
  // A null output is refused, and it does not end the context: the Final(out) that follows still
  // succeeds.
  EXPECT_EQ(md4.Final(nullptr), 0);
  uint8_t out[16];
  ASSERT_EQ(md4.Final(out), 1);
  EXPECT_EQ(Hex(out, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");  // nothing was taken in
}

// OpenSSL 3 keeps MD4 in its legacy provider; where that loads, both must agree on every length.
TEST(Md4Test, AgreesWithOpenSslLegacyProvider) {
  // Where the legacy provider cannot be loaded, the test is skipped rather than failed.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  if (legacy == nullptr) GTEST_SKIP() << "OpenSSL legacy provider not available";
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  ASSERT_NE(md, nullptr);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Rounds 0 to 149 use lengths 0 to 149, which puts the end of the data at every offset within
    // the first three 64-byte blocks. The last 50 rounds take lengths below 300000 from a
    // generator with a fixed seed, so reruns repeat them.
    const size_t n = round < 150 ? static_cast<size_t>(round) : rng() % 300000;
    const std::vector<uint8_t> data = Pattern(n, static_cast<uint32_t>(round));
    Digest theirs{};
    unsigned int len = 0;
    // The one-shot OpenSSL digest with the fetched MD4. len receives the digest size and is not
    // compared.
    ASSERT_EQ(EVP_Digest(data.data(), n, theirs.data(), &len, md, nullptr), 1);
    EXPECT_EQ(Md4(data), theirs) << "length " << n;
  }
  EVP_MD_free(md);
  OSSL_PROVIDER_unload(legacy);
}

TEST(BlockHashesTest, ListLayout) {
  // Exactly one block: the digest of the data, then the digest of that digest.
  const std::vector<uint8_t> one = Pattern(kHashBlockSize, 1);
  const std::vector<uint8_t> list = MakeBlockHashes(one.data(), one.size());
  // 32 bytes: one block digest plus the final digest.
  ASSERT_EQ(list.size(), 32u);
  const Digest first = Md4(one);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), list.begin()));
  // With a single block, the final digest is the MD4 of the 16-byte block digest.
  const Digest top = Md4(std::vector<uint8_t>(list.begin(), list.begin() + 16));
  EXPECT_TRUE(std::equal(top.begin(), top.end(), list.begin() + 16));

  // One byte more: a second block of one byte.
  const std::vector<uint8_t> two = Pattern(kHashBlockSize + 1, 1);
  const std::vector<uint8_t> list2 = MakeBlockHashes(two.data(), two.size());
  // 48 bytes: two block digests plus the final one. The first block's data is the same as in the
  // single-block case, so its digest must match `first`.
  ASSERT_EQ(list2.size(), 48u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), list2.begin()));
  // The second block holds only the last byte of the data.
  const Digest tail = Md4(std::vector<uint8_t>(two.end() - 1, two.end()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), list2.begin() + 16));
}

TEST(BlockHashesTest, OnlyTheWholeExactListMatches) {
  // Two full blocks plus 12345 bytes make three blocks: three block digests plus the final one, 4
  // × 16 = 64 bytes.
  const std::vector<uint8_t> data = Pattern(2 * kHashBlockSize + 12345, 3);
  const std::vector<uint8_t> good = MakeBlockHashes(data.data(), data.size());
  ASSERT_EQ(good.size(), 4u * 16);

  std::vector<uint8_t> flipped_list = good;
  // Byte 40 falls in bytes 32..47, the third block digest.
  flipped_list[40] ^= 0x01;
  std::vector<uint8_t> last_flipped = good;
  // The last byte belongs to the final digest.
  last_flipped.back() ^= 0x80;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<uint8_t> prefix(good.begin(), good.begin() + 16);
  const std::vector<uint8_t> all_but_top(good.begin(), good.end() - 16);

  const struct {
    const char* name;
    std::vector<uint8_t> list;
    int expected;
  } kCases[] = {
      {"exact", good, 1},
      {"one byte of a block digest flipped", flipped_list, 0},
      {"top digest flipped", last_flipped, 0},
      {"one byte longer", longer, 0},
      {"first block digest only", prefix, 0},
      {"without the top digest", all_but_top, 0},
  };
  for (const auto& c : kCases) {
    // The list length is narrowed to uint32_t. The expected results are 1 for the exact list and 0
    // for each altered one.
    EXPECT_EQ(CheckBlockHashes(c.list.data(), static_cast<uint32_t>(c.list.size()), data.data(),
                               data.size()),
              c.expected)
        << c.name;
  }
  const uint8_t empty = 0;
  // A zero-length list is refused even with a valid pointer.
  EXPECT_EQ(CheckBlockHashes(&empty, 0, data.data(), data.size()), 0) << "empty list";
  EXPECT_EQ(CheckBlockHashes(nullptr, 64, data.data(), data.size()), 0) << "null list";

  std::vector<uint8_t> flipped_data = data;
  // This byte lies in the second block, so that block's stored digest no longer matches the data.
  flipped_data[kHashBlockSize + 7] ^= 0x10;
  EXPECT_EQ(CheckBlockHashes(good.data(), 64, flipped_data.data(), flipped_data.size()), 0)
      << "one data byte flipped";
}

}  // namespace
