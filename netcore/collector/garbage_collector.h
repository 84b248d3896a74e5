#pragma once
// Deferred release: objects dropped from inside their own callbacks are handed here and released
// 3 to 7 seconds later by a sweep that runs from the 3000 ms timer, under the global lock and
// never inside the dropped object's own call.

#include <cstdint>

#include "object/smart_ptr.h"
#include "util/ptr_list.h"

class tvCGarbageCollector {
 public:
  static constexpr uint32_t kSweepMs = 3000;
  static constexpr uint32_t kDelaySeconds = 3;
  static constexpr uint32_t kTimerTag = 0x1000001;

  // The collector; made on first use while the library runs. Once the library has shut it down
  // (DestroyInstance), it answers an inert collector that releases what it is given at once,
  // so no sweep timer outlives the timer manager and nothing leaks until the next CreateInstance.
  static tvCGarbageCollector* Instance();
  static void CreateInstance();
  static void DestroyInstance();

  tvCGarbageCollector();
  virtual ~tvCGarbageCollector();
  tvCGarbageCollector(const tvCGarbageCollector&) = delete;
  tvCGarbageCollector& operator=(const tvCGarbageCollector&) = delete;

  virtual void Init();
  virtual void Shutdown();

  // Keeps one more reference to the held object until it is due; an empty holder is ignored.
  void Put(tvSmartPtr object);
  void Sweep();
  int32_t GetCount() const { return entries_ ? entries_->GetCount() : 0; }

 private:
  struct Entry {
    tvSmartPtr object;
    uint32_t due;
  };
  struct Inert {};
  explicit tvCGarbageCollector(Inert) {}

  static void OnSweep(void* user);

  tvSmartPtr timer_;
  tvCPtrList* entries_ = nullptr;
};
