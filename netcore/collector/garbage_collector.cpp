/*
 * Holds one process-wide collector that keeps an extra reference to each object it is handed and
 * drops it later from a timer-driven sweep. Entries are appended with a due time three seconds
 * ahead. Each sweep releases them from the head for as long as they are past due. After
 * DestroyInstance, Instance answers an inert collector with no list and no timer, so Put drops the
 * reference at once. CreateInstance brings back a real one.
 */
#include "collector/garbage_collector.h"

#include "timer/clock.h"
#include "timer/timer.h"

namespace {

tvCGarbageCollector* g_instance = nullptr;
bool g_shut_down = false;

}  // namespace

tvCGarbageCollector* tvCGarbageCollector::Instance() {
  if (g_instance) return g_instance;
  if (g_shut_down) {
    // Made once through the constructor that skips Init, then reused for every later call.
    static tvCGarbageCollector* inert = new tvCGarbageCollector(Inert{});
    return inert;
  }
  g_instance = new tvCGarbageCollector;
  return g_instance;
}

void tvCGarbageCollector::CreateInstance() {
  // Clears the shut-down state so that Instance hands out a real collector again.
  g_shut_down = false;
  if (!g_instance) g_instance = new tvCGarbageCollector;
}

void tvCGarbageCollector::DestroyInstance() {
  delete g_instance;
  g_instance = nullptr;
  g_shut_down = true;
}

tvCGarbageCollector::tvCGarbageCollector() { Init(); }

tvCGarbageCollector::~tvCGarbageCollector() { Shutdown(); }

void tvCGarbageCollector::Init() {
  // The sweep timer starts only if the timer object could be made; without it, entries leave only
  // through an explicit Sweep or Shutdown.
  if (timer_.CreateInstance(CLSID_cpCTimer)) {
    timer_.As<cpCTimer>()->Start(kSweepMs, OnSweep, this, kTimerTag, tvSmartPtr());
  }
  if (!entries_) entries_ = new tvCPtrList;
}

void tvCGarbageCollector::Shutdown() {
  if (timer_) {
    timer_.As<cpCTimer>()->Stop();
    timer_ = nullptr;
  }
  if (!entries_) return;
  // Unlink the list first: a released object may hand more objects to the collector.
  tvCPtrList* entries = entries_;
  entries_ = nullptr;
  while (entries->GetCount() > 0) delete static_cast<Entry*>(entries->RemoveAt(0));
  delete entries;
}

void tvCGarbageCollector::Put(tvSmartPtr object) {
  if (!object) return;
  if (!entries_) return;  // shut down: the by-value holder drops the reference now
  uint32_t now = 0;
  cpGetTimeSeconds(&now);
  // For example, a Put read at 100 s is due at 103 and goes at the first sweep that reads 104 or
  // later; with sweeps every 3 s, that comes 3 to 7 s after the Put.
  entries_->AddTail(new Entry{object, now + kDelaySeconds});
}

void tvCGarbageCollector::Sweep() {
  if (!entries_) return;
  uint32_t now = 0;
  cpGetTimeSeconds(&now);
  // entries_ is checked again on each pass, because a release runs destructors that may reach the
  // collector.
  while (entries_ && entries_->GetCount() > 0) {
    auto* entry = static_cast<Entry*>(entries_->GetHead());
    // The list is in Put order, not due order, so an entry that is not due holds back every entry
    // behind it.
    if (!(now > entry->due)) break;
    entries_->RemoveAt(0);
    delete entry;  // the release may destroy the object, which may Put others at the tail
  }
}

void tvCGarbageCollector::OnSweep(void* user) { static_cast<tvCGarbageCollector*>(user)->Sweep(); }
