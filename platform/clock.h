#pragma once
// Injectable clocks: the wall clock (what the library reads as "now") and the monotonic clock
// (what paces the message loop's thread timer). Tests swap in a FakeClock and step time by hand.

#include <atomic>
#include <cstdint>

namespace platform {

struct WallTime {
  int64_t seconds = 0;        // since 1970
  uint16_t milliseconds = 0;  // 0-999
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual uint64_t MonotonicMs() const = 0;
};

// The real clocks of the machine.
Clock& SystemClock();

// The clock the process reads. Defaults to SystemClock(); SetClock(nullptr) restores it.
Clock& CurrentClock();
void SetClock(Clock* clock);

// A clock that moves only when told to. Safe to read from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t wall_ms = 1'700'000'000'000, uint64_t mono_ms = 1'000'000)
      : wall_ms_(wall_ms), mono_ms_(mono_ms) {}

  WallTime Now() const override;
  uint64_t MonotonicMs() const override { return mono_ms_.load(); }

  // Moves both clocks forward together, as real time does.
  void Advance(uint64_t ms) {
    wall_ms_ += static_cast<int64_t>(ms);
    mono_ms_ += ms;
  }
  // Moves only the wall clock, as a user setting the system time does.
  void JumpWall(int64_t delta_ms) { wall_ms_ += delta_ms; }
  void SetWallMs(int64_t wall_ms) { wall_ms_ = wall_ms; }

 private:
  std::atomic<int64_t> wall_ms_;
  std::atomic<uint64_t> mono_ms_;
};

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClock(&clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
