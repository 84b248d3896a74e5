#pragma once
// How the size check of listed files reports to the job manager.

#include <cstdint>

class IContentLengthCheckerEventListener {
 public:
  virtual void OnSizeCheckComplete(uint64_t total) = 0;
  // `url` lives only for the call.
  virtual void OnSizeCheckFail(const char* url) = 0;
  virtual void OnSizeCheckHostUnreach() = 0;
  virtual ~IContentLengthCheckerEventListener() = default;
};
