#pragma once
// What the engine updater (CDownloader) reports to the launcher that owns it.

#include <cstdint>

class IDownloaderEventListener {
 public:
  // A fetch of the update found the host unreachable; tries now repeat every second.
  virtual void OnHostUnreachable() = 0;
  // An engine file's response head: status 200 and its length.
  virtual void OnFileHeader(const char* url, uint64_t length) = 0;
  // Bytes of that file's body received so far.
  virtual void OnFileProgress(const char* url, uint64_t received) = 0;
  // The update is over: ran is 1 when the engine was started, ok the update's success flag.
  virtual void OnFinished(uint32_t ran, uint32_t ok, const char* version) = 0;
  // The update stopped: the engine folder cannot be made or a package cannot be unpacked.
  virtual void OnPathFailed(uint32_t kind) = 0;

 protected:
  virtual ~IDownloaderEventListener() = default;
};
