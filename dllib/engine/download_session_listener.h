#pragma once
// What an update download session reports to the updater. The context is the session itself.
// The updater may destroy the session inside OnComplete and OnError.

#include <cstdint>
#include <string>

struct DownloadCompletion {
  std::string url;
  uint32_t type = 0;  // entry type (update_codes.h)
  uint32_t code = 0;  // completion code (update_codes.h)
};

class IDownloadSessionEventListener {
 public:
  // The connection is up.
  virtual void OnStart(void* context) = 0;
  // A body was received and handed to the entry.
  virtual void OnComplete(void* context, const DownloadCompletion* record) = 0;
  // The fetch ended without a body (session error, update_codes.h).
  virtual void OnError(void* context, uint32_t code) = 0;
  // Main data only: status 200 with a usable length arrived.
  virtual void OnHeader(void* context, const char* url, uint64_t length) = 0;
  // Main data only: bytes of the body received so far.
  virtual void OnProgress(void* context, const char* url, uint64_t received) = 0;

 protected:
  virtual ~IDownloadSessionEventListener() = default;
};
