#pragma once
// An interval timer driven by the timer manager's 100 ms tick. Its due time is always its start
// plus a whole number of periods, so late ticks never make it drift.

#include <cstdint>

#include "object/smart_ptr.h"
#include "timer/clock.h"

using cpTimerCallback = void (*)(void* user);

class cpCTimer : public tvTRefCounted<tvIUnknown> {
 public:
  ~cpCTimer() override;

  // Starting a started timer first drops its old registration.
  virtual tvResult Start(uint32_t period_ms, cpTimerCallback callback, void* user, uint32_t tag, tvSmartPtr lock);
  virtual tvResult Stop();
  virtual tvResult Restart();

  // Called by the manager: advances one period, then calls back. A stopped timer does nothing.
  void Fire();
  bool IsDue(const cpClock& now) const;
  // Restarts the schedule from now (after the wall clock jumped).
  void Rebase(const cpClock& now);

  bool IsStarted() const { return callback_ != nullptr; }
  const cpClock& due() const { return due_; }

 private:
  void ComputeDue();

  cpTimerCallback callback_ = nullptr;
  void* user_ = nullptr;
  cpClock due_{};
  cpClock start_{};
  uint32_t period_ms_ = 0;
  tvSmartPtr lock_;  // kept for the holder's sake, never taken here
  uint32_t count_ = 0;
  bool registered_ = false;
};
