#pragma once
// Owns the one 100 ms thread timer of the library thread and fires every started cpCTimer from
// it. The thread-timer procedure holds the global library lock around each tick, so timer
// callbacks run under that lock.

#include <cstdint>

#include "object/smart_ptr.h"
#include "timer/clock.h"
#include "util/ptr_list.h"

class cpCTimer;

class cpCTimerManager {
 public:
  static constexpr uint32_t kTickMs = 100;
  static constexpr int32_t kClockJumpMs = 3000;

  // Made on the thread whose message loop will deliver the ticks; that thread must have a
  // platform::MessageLoop. Without one no tick ever runs.
  explicit cpCTimerManager(tvSmartPtr global_lock);
  ~cpCTimerManager();
  cpCTimerManager(const cpCTimerManager&) = delete;
  cpCTimerManager& operator=(const cpCTimerManager&) = delete;

  static cpCTimerManager* Instance();

  void Register(cpCTimer* timer, uint32_t tag);
  void Unregister(cpCTimer* timer);
  void Tick();

  bool HasThreadTimer() const { return thread_timer_ != nullptr; }

  struct ThreadTimer;  // the one thread-timer record of the process
  int32_t GetCount() { return entries_.GetCount(); }

 private:
  struct Entry {
    cpCTimer* timer;  // no reference: a started timer unregisters before it dies
    uint32_t tag;     // stored, never read
    uint32_t refs;
  };

  static void ReleaseEntry(Entry* entry);

  tvCPtrList entries_;
  tvSmartPtr lock_;
  ThreadTimer* thread_timer_ = nullptr;
  cpClock previous_tick_{};
};
