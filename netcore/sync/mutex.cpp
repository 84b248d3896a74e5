#include "sync/mutex.h"

tvSmartPtr g_asyncSocketWindowOwner;
tvSmartPtr g_processTimerOwner;

tvResult cpCMutex::Lock() {
  auto self = std::this_thread::get_id();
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
  if (--depth_ == 0) {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  return CP_OK;
}

uint32_t cpCMutex::UnlockAll() {
  uint32_t depth = depth_;
  depth_ = 0;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
  return depth;
}

void cpCMutex::RelockAll(uint32_t depth) {
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = depth;
}
