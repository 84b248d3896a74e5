/*
 * Provides the machine's real clock and the process-wide switch to an injected one. CurrentClock
 * reads an atomic pointer set by SetClock and falls back to a function-local RealClock, so a clock
 * can be swapped without a lock. FakeClock::Now splits its stored milliseconds into seconds and
 * the remaining milliseconds.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {ts.tv_sec, static_cast<uint16_t>(ts.tv_nsec / 1'000'000)};
  }
  uint64_t MonotonicMs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
  }
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

void SetClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

WallTime FakeClock::Now() const {
  int64_t ms = wall_ms_.load();
  int64_t s = ms / 1000;
  int64_t rem = ms % 1000;
  // % truncates toward zero, so a negative count must borrow a second. For -1500 ms, s = -1 and
  // rem = -500, which becomes s = -2 and 500 ms.
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  return {s, static_cast<uint16_t>(rem)};
}

}  // namespace platform
