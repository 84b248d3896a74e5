#pragma once
// Block-hash lists of engine archives: the MD4 of every 1 MiB block of the archive in order,
// followed by the MD4 of those digests taken together. Raw bytes, no header.

#include <cstdint>
#include <vector>

inline constexpr uint64_t kHashBlockSize = 1048576;

// The list that matches `size` bytes of `data`: (ceil(size / 1 MiB) + 1) x 16 bytes.
std::vector<uint8_t> MakeBlockHashes(const uint8_t* data, uint64_t size);

// 1 when `list` is exactly the block-hash list of the data, 0 otherwise. A prefix of the right
// list does not match: it would vouch for the first blocks only.
int CheckBlockHashes(const uint8_t* list, uint32_t list_length, const uint8_t* data, uint64_t size);
