#pragma once
// The re-entrant lock object; the global library lock is one of these, shared by reference.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "object/smart_ptr.h"

class cpCMutex : public tvTAtomicRefCounted<tvIUnknown> {
 public:
  virtual tvResult SetUserValue(uintptr_t value) {
    user_value_ = value;
    return CP_OK;
  }
  virtual tvResult Lock();
  // CP_FAIL, changing nothing, from a thread that does not hold the lock (debug builds assert).
  virtual tvResult Unlock();

  // Releases every level the calling thread holds and returns how many there were, so a bounded
  // wait can run without the lock and RelockAll can take it back to the same depth. 0, changing
  // nothing, from a thread that does not hold it (debug builds assert).
  uint32_t UnlockAll();
  void RelockAll(uint32_t depth);

  bool IsHeldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  uint32_t depth_ = 0;  // touched only by the owner
  uintptr_t user_value_ = 0;
};

// Holds a cpCMutex for a scope; a null mutex is allowed and does nothing.
class cpCMutexLock {
 public:
  explicit cpCMutexLock(cpCMutex* mutex) : mutex_(mutex) {
    if (mutex_) mutex_->Lock();
  }
  explicit cpCMutexLock(const tvSmartPtr& holder) : cpCMutexLock(holder.As<cpCMutex>()) {}
  ~cpCMutexLock() {
    if (mutex_) mutex_->Unlock();
  }
  cpCMutexLock(const cpCMutexLock&) = delete;
  cpCMutexLock& operator=(const cpCMutexLock&) = delete;

 private:
  cpCMutex* mutex_;
};

// Releases the lock fully for a scope (a bounded wait), and takes it back to the same depth.
class cpCMutexUnlockAll {
 public:
  explicit cpCMutexUnlockAll(cpCMutex* mutex)
      : mutex_(mutex && mutex->IsHeldByCurrentThread() ? mutex : nullptr),
        depth_(mutex_ ? mutex_->UnlockAll() : 0) {}
  ~cpCMutexUnlockAll() {
    if (mutex_) mutex_->RelockAll(depth_);
  }
  cpCMutexUnlockAll(const cpCMutexUnlockAll&) = delete;
  cpCMutexUnlockAll& operator=(const cpCMutexUnlockAll&) = delete;

 private:
  cpCMutex* mutex_;
  uint32_t depth_;
};

// The locks that the socket window's procedure and the thread-timer procedure take around each
// dispatch. Set when the window or thread timer is made, emptied when it goes.
extern tvSmartPtr g_asyncSocketWindowOwner;
extern tvSmartPtr g_processTimerOwner;
