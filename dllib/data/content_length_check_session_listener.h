#pragma once
// How one length request of the size check reports to its checker. The checker may destroy the
// session from inside any of these calls, so a session makes each of them its last act.

#include <cstdint>

class IContentLengthCheckSessionEventListener {
 public:
  virtual void OnComplete(uint32_t index, uint64_t length) = 0;
  // `url` belongs to the session: it lives only until the session is destroyed.
  virtual void OnFail(uint32_t index, const char* url) = 0;
  virtual void OnHostUnreach(uint32_t index) = 0;
  virtual ~IContentLengthCheckSessionEventListener() = default;
};
