/*
 * Holds the registered timers and one thread timer on the constructing thread's message loop. Each
 * loop tick runs ThreadTimerProc, which takes the global lock and ticks whichever manager last set
 * g_thread_timer. Tick snapshots the entries under the lock, re-bases every timer after a
 * wall-clock jump, then fires the due ones. An entry's refs count the list plus each snapshot
 * holding it.
 */
#include "timer/timer_manager.h"

#include <atomic>
#include <vector>

#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "timer/timer.h"

namespace {

cpCTimerManager* g_manager = nullptr;
std::atomic<int> g_live_thread_timers{0};

}  // namespace

struct cpCTimerManager::ThreadTimer {
  platform::MessageLoop* loop;
  uint32_t id;
  cpCTimerManager* manager;
};

namespace {

cpCTimerManager::ThreadTimer* g_thread_timer = nullptr;

void ThreadTimerProc() {
  // The procedure takes the global lock itself: the loop never holds it between dispatches.
  tvSmartPtr lock = g_processTimerOwner;
  cpCMutexLock hold(lock);
  // If either check fails, as after the last thread timer's manager is gone, the tick does
  // nothing.
  if (g_live_thread_timers.load() > 0 && g_thread_timer) g_thread_timer->manager->Tick();
}

}  // namespace

cpCTimerManager::cpCTimerManager(tvSmartPtr global_lock) : lock_(global_lock) {
  g_manager = this;
  g_processTimerOwner = lock_;
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  if (loop == nullptr) return;  // no thread timer: no tick ever runs
  thread_timer_ = new ThreadTimer{loop, 0, this};
  thread_timer_->id = loop->SetThreadTimer(kTickMs, ThreadTimerProc);
  g_thread_timer = thread_timer_;
  ++g_live_thread_timers;
}

cpCTimerManager::~cpCTimerManager() {
  {
    cpCMutexLock hold(lock_);
    if (thread_timer_) {
      // A later manager's registration is not this one's to clear.
      if (g_thread_timer == thread_timer_) {
        g_thread_timer = nullptr;
        g_processTimerOwner = nullptr;
      }
      --g_live_thread_timers;
      thread_timer_->loop->KillThreadTimer(thread_timer_->id);
      delete thread_timer_;
      thread_timer_ = nullptr;
    }
    while (entries_.GetCount() > 0) ReleaseEntry(static_cast<Entry*>(entries_.RemoveAt(entries_.GetCount() - 1)));
    if (g_manager == this) g_manager = nullptr;
  }
  lock_ = nullptr;
}

cpCTimerManager* cpCTimerManager::Instance() { return g_manager; }

void cpCTimerManager::ReleaseEntry(Entry* entry) {
  if (--entry->refs == 0) delete entry;
}

void cpCTimerManager::Register(cpCTimer* timer, uint32_t tag) {
  cpCMutexLock hold(lock_);
  entries_.AddTail(new Entry{timer, tag, 1});
}

void cpCTimerManager::Unregister(cpCTimer* timer) {
  cpCMutexLock hold(lock_);
  for (int32_t i = 0; i < entries_.GetCount(); ++i) {
    auto* entry = static_cast<Entry*>(entries_.GetAt(i));
    if (entry->timer == timer) {
      entries_.RemoveAt(i);
      ReleaseEntry(entry);
      return;
    }
  }
}

void cpCTimerManager::Tick() {
  if (entries_.GetCount() == 0) return;
  std::vector<Entry*> snapshot;
  cpClock now;
  {
    cpCMutexLock hold(lock_);
    if (thread_timer_ == nullptr || entries_.GetCount() == 0) return;
    cpGetClock(&now);
    bool jumped = false;
    // A zero previous tick means no tick has run yet, so the first one never counts as a jump.
    if (cpClockToMs(previous_tick_) != 0) {
      // Read as signed so a backward jump counts too: an hour back gives about -3600000, well past
      // 3000, while an ordinary tick gives about 100.
      int32_t delta = static_cast<int32_t>(cpClockToMs(now) - cpClockToMs(previous_tick_));
      int64_t magnitude = delta < 0 ? -static_cast<int64_t>(delta) : delta;
      jumped = magnitude >= kClockJumpMs;
    }
    previous_tick_ = now;
    snapshot.reserve(static_cast<size_t>(entries_.GetCount()));
    for (int32_t i = 0; i < entries_.GetCount(); ++i) {
      auto* entry = static_cast<Entry*>(entries_.GetAt(i));
      // The AddRef keeps the timer alive if a callback drops its last holder, and the extra entry
      // count keeps the entry if a callback unregisters it.
      entry->timer->AddRef();
      if (jumped) entry->timer->Rebase(now);
      ++entry->refs;
      snapshot.push_back(entry);
    }
  }
  for (Entry* entry : snapshot) {
    if (entry->timer->IsDue(now)) entry->timer->Fire();
  }
  for (Entry* entry : snapshot) {
    entry->timer->Release();
    ReleaseEntry(entry);
  }
}
