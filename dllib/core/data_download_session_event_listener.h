#pragma once
// How the in-memory download reports to the job manager.

#include <cstdint>

class IDataDownloadSessionEventListener {
 public:
  // `data` lives only for the call.
  virtual void OnDataComplete(const void* data, uint64_t length) = 0;
  virtual void OnDataError(uint32_t reason) = 0;  // 3 to 7
  virtual void OnDataTick() = 0;

 protected:
  // Not deleted through this interface.
  ~IDataDownloadSessionEventListener() = default;
};
