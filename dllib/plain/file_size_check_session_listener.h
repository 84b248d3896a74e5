#pragma once
// What one length probe tells the checker that runs it. Both calls are the probe's last act: the
// checker deletes the probe from inside them.

#include <cstdint>

class IPlatformFileSizeCheckSessionEventListener {
 public:
  // The length is stored in the probe's entry copy.
  virtual void OnChecked(void* user) = 0;
  virtual void OnError(void* user, uint32_t code, const char* text) = 0;

 protected:
  virtual ~IPlatformFileSizeCheckSessionEventListener() = default;
};
