#pragma once
// What the length probes of a job tell the plain downloader: the job's total, or the first
// failure. Each call is made only while a listener is set, with the value given with it.

#include <cstdint>
#include <map>

struct PlatformSizeCheckResult {
  uint64_t total = 0;
  uint32_t file_count = 0;
  // Each file's size, given or probed, by the index of its entry in the job.
  std::map<uint32_t, int64_t> sizes;
};

class ICheckerEventListener {
 public:
  // Valid during the call only.
  virtual void OnCheckComplete(void* user, const PlatformSizeCheckResult* result) = 0;
  // 513 when a file is larger than the free space of its disk, else 517; the text is the file's
  // URL list. The listener may delete the checker from inside this call.
  virtual void OnCheckError(void* user, uint32_t code, const char* text) = 0;

 protected:
  virtual ~ICheckerEventListener() = default;
};
