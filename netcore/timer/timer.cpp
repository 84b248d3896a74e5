/*
 * Keeps one interval timer's schedule as a start time plus a firing count, and registers it with
 * the current timer manager, if there is one, on Start. It unregisters on Stop or destruction, and
 * the manager's tick drives it through IsDue and Fire.
 */
#include "timer/timer.h"

#include "timer/timer_manager.h"

cpCTimer::~cpCTimer() {
  // A holder that drops a started timer must not leave the manager a dangling entry.
  if (registered_) {
    if (cpCTimerManager* manager = cpCTimerManager::Instance()) manager->Unregister(this);
  }
}

void cpCTimer::ComputeDue() {
  // 64-bit so that a timer that runs for weeks never wraps its schedule.
  uint64_t m = start_.milliseconds + static_cast<uint64_t>(period_ms_) * count_;
  // For example, start x.950, period 1000 and count 1 give m = 1950, so the due time is x+1
  // seconds and 950 ms.
  due_.seconds = start_.seconds + static_cast<uint32_t>(m / 1000);
  due_.milliseconds = static_cast<uint16_t>(m % 1000);
}

tvResult cpCTimer::Start(uint32_t period_ms, cpTimerCallback callback, void* user, uint32_t tag, tvSmartPtr lock) {
  cpCTimerManager* manager = cpCTimerManager::Instance();
  if (registered_ && manager) manager->Unregister(this);
  registered_ = false;
  callback_ = callback;
  user_ = user;
  period_ms_ = period_ms;
  lock_ = lock;
  cpGetClock(&start_);
  count_ = 1;
  ComputeDue();
  if (manager) {
    manager->Register(this, tag);
    registered_ = true;
  }
  return CP_OK;
}

tvResult cpCTimer::Stop() {
  if (registered_) {
    if (cpCTimerManager* manager = cpCTimerManager::Instance()) manager->Unregister(this);
    registered_ = false;
  }
  due_ = cpClock{};
  callback_ = nullptr;
  return CP_OK;
}

tvResult cpCTimer::Restart() {
  cpGetClock(&start_);
  count_ = 1;
  ComputeDue();
  return CP_OK;
}

void cpCTimer::Rebase(const cpClock& now) {
  start_ = now;
  count_ = 1;
  ComputeDue();
}

bool cpCTimer::IsDue(const cpClock& now) const {
  // Up to 10 ms early counts as due, but only when due and now fall in the same second.
  return due_.seconds < now.seconds ||
         (due_.seconds == now.seconds && due_.milliseconds <= now.milliseconds + 10);
}

void cpCTimer::Fire() {
  if (callback_ == nullptr) return;
  // Counting before the callback lets a Restart or Stop inside the callback have the last word. It
  // also means a late timer advances one period per firing rather than jumping to now.
  ++count_;
  ComputeDue();
  callback_(user_);
}
