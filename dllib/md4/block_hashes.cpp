/*
 * MakeBlockHashes digests each 1 MiB block into consecutive 16-byte slots and then digests those
 * slots into one final slot; CheckBlockHashes rebuilds that list and compares byte for byte.
 */
#include "md4/block_hashes.h"

#include <algorithm>
#include <cstring>

#include "md4/md4.h"

std::vector<uint8_t> MakeBlockHashes(const uint8_t* data, uint64_t size) {
  // Ceiling division: 2.5 MiB gives 3 blocks and a 64-byte list; 0 bytes gives 0 blocks and a
  // 16-byte list holding the digest of empty input.
  const uint64_t blocks = size / kHashBlockSize + (size % kHashBlockSize != 0 ? 1 : 0);
  std::vector<uint8_t> sequence((blocks + 1) * ctCMD4::kDigestSize);
  uint8_t* out = sequence.data();
  for (uint64_t offset = 0; offset < size; offset += kHashBlockSize) {
    const uint64_t length = std::min(kHashBlockSize, size - offset);
    ctMD4Digest(data + offset, static_cast<uint32_t>(length), out);
    out += ctCMD4::kDigestSize;
  }
  ctMD4Digest(sequence.data(), static_cast<uint32_t>(blocks * ctCMD4::kDigestSize), out);
  return sequence;
}

int CheckBlockHashes(const uint8_t* list, uint32_t list_length, const uint8_t* data, uint64_t size) {
  if (list == nullptr || (data == nullptr && size != 0)) return 0;
  const uint64_t blocks = size / kHashBlockSize + (size % kHashBlockSize != 0 ? 1 : 0);
  // The digest of the digests is hashed in one Update of at most 2^31 - 1 bytes.
  if (blocks >= (uint64_t{1} << 27)) return 0;
  // Checking the length first rejects a prefix or an overlong list without hashing any data.
  if (uint64_t{list_length} != (blocks + 1) * ctCMD4::kDigestSize) return 0;
  const std::vector<uint8_t> sequence = MakeBlockHashes(data, size);
  return std::memcmp(sequence.data(), list, list_length) == 0 ? 1 : 0;
}
