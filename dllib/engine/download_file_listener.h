#pragma once
// Where an update entry passes its received data: the manifest to be read, or an engine file
// with its block-hash list to be checked and unpacked. Both return a completion code.

#include <cstdint>
#include <vector>

class IDownloadFileEventListener {
 public:
  virtual uint32_t OnManifest(void* context, const uint8_t* data, uint64_t size) = 0;
  // `hash_list` is null when the entry has none.
  virtual uint32_t OnFile(void* context, const std::vector<uint8_t>* hash_list, const uint8_t* data,
                          uint64_t size) = 0;

 protected:
  virtual ~IDownloadFileEventListener() = default;
};
