#pragma once
// What the plain download session tells the plain downloader, in this slot order. "user" is the
// value given with the listener; texts and the file copy belong to the session and live only for
// the call. OnAllDone, OnError, OnErrorCode and OnProgress are the last thing the session does, so
// the listener may delete it from inside them; it must not from inside OnFileOpened or
// OnFileDone.

#include <cstdint>

struct PlatformFileCopy;

class IPlatFormSessionEventListener {
 public:
  virtual void OnAllDone(void* user) = 0;
  // The session gave up; the text is the URL tried last.
  virtual void OnError(void* user, const char* text) = 0;
  virtual void OnFileDone(void* user, const PlatformFileCopy* file) = 0;
  virtual void OnProgress(void* user) = 0;
  // The path comes first.
  virtual void OnFileOpened(const char* path, void* user) = 0;
  // 513 when a write failed; the text is the current URL.
  virtual void OnErrorCode(void* user, uint32_t code, const char* text) = 0;

 protected:
  virtual ~IPlatFormSessionEventListener() = default;
};
