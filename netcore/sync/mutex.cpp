/*
 * Implements a re-entrant lock. Lock records the owning thread and counts nested holds. Unlock
 * releases the underlying mutex only at the outermost level. UnlockAll and RelockAll drop and
 * restore every level around a wait. The two globals hold the locks that the dispatch procedures
 * take.
 */
#include "sync/mutex.h"

#include <cassert>

tvSmartPtr g_asyncSocketWindowOwner;
tvSmartPtr g_processTimerOwner;

tvResult cpCMutex::Lock() {
  auto self = std::this_thread::get_id();
  // Relaxed ordering suffices because a thread can only see its own id here if it stored that id
  // itself.
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return CP_OK;
  }
  mutex_.lock();
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return CP_OK;
}

tvResult cpCMutex::Unlock() {
  const bool held = IsHeldByCurrentThread();
  // A release by a thread without a hold would unbalance the owner's depth or free its hold.
  assert(held && "cpCMutex released by a thread that does not hold it");
  if (!held) return CP_FAIL;
  // The owner is cleared before the unlock, so no other thread can match it once the mutex is
  // free.
  if (--depth_ == 0) {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  return CP_OK;
}

uint32_t cpCMutex::UnlockAll() {
  const bool held = IsHeldByCurrentThread();
  assert(held && "cpCMutex released by a thread that does not hold it");
  if (!held) return 0;
  uint32_t depth = depth_;
  depth_ = 0;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
  return depth;
}

// Blocks until the mutex is free, then restores the depth that UnlockAll returned.
void cpCMutex::RelockAll(uint32_t depth) {
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = depth;
}
