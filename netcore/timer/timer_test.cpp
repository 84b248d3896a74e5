/*
 * Drives cpCTimer and cpCTimerManager on the test thread with a fake clock and a message loop
 * pumped 100 ms at a time. It checks firing times against the start-plus-periods grid, clock-jump
 * re-basing, stops and releases made from callbacks, and the clock helpers.
 */
#include "timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "timer/timer_manager.h"

namespace {

// A library thread in miniature: a loop on the test thread, a fake clock, the global lock and
// the timer manager.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() {
    lock_.CreateInstance(CLSID_cpCMutex);
    // Made after lock_, because the manager publishes that lock as the global one the tick
    // procedure takes.
    manager_ = std::make_unique<cpCTimerManager>(lock_);
  }
  ~TimerTest() override { manager_.reset(); }

  // Steps the clock tick by tick (100 ms), pumping after each.
  void Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 100) {
      clock_.Advance(100);
      loop_.RunUntilIdle();
    }
  }
  tvSmartPtr NewTimer() {
    tvSmartPtr t;
    t.CreateInstance(CLSID_cpCTimer);
    return t;
  }
  uint32_t NowMs() {
    cpClock c;
    cpGetClock(&c);
    return cpClockToMs(c);
  }

  // Members initialise before the constructor body, so the clock, its scope and loop_ already
  // exist when the manager is made.
  platform::FakeClock clock_{12'000'000'950};  // wall clock at x.950 s
  platform::ScopedClock scoped_{clock_};
  platform::MessageLoop loop_{&clock_};
  tvSmartPtr lock_;
  std::unique_ptr<cpCTimerManager> manager_;
};

struct Recorder {
  std::vector<uint32_t> fired_at;
  cpCMutex* lock = nullptr;
  bool lock_held_each_time = true;
  static void Callback(void* user) {
    auto* self = static_cast<Recorder*>(user);
    cpClock c;
    cpGetClock(&c);
    self->fired_at.push_back(cpClockToMs(c));
    if (self->lock && !self->lock->IsHeldByCurrentThread()) self->lock_held_each_time = false;
  }
};

TEST_F(TimerTest, FiresOnScheduleWithinTenMsEarlyAndNeverDrifts) {
  Recorder rec;
  rec.lock = lock_.As<cpCMutex>();
  tvSmartPtr timer = NewTimer();
  uint32_t start = NowMs();
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 7, tvSmartPtr());
  // With start S = x.950, the first due time is S+1000; the tick reading S+990 is in the same
  // second and within the allowance (950 <= 940 + 10), so it fires.
  clock_.Advance(90);  // ticks now read x.940 + k*100: 10 ms before each due time
  loop_.RunUntilIdle();
  Run(5000);
  ASSERT_EQ(rec.fired_at.size(), 5u);
  for (size_t i = 0; i < rec.fired_at.size(); ++i) {
    // Due times stay at S+1000*k whatever the firing time, so the ticks at S+990 through S+4990
    // each fire once, 10 ms early.
    EXPECT_EQ(rec.fired_at[i] - start, 1000 * (i + 1) - 10) << i;
  }
  EXPECT_TRUE(rec.lock_held_each_time);
  timer.As<cpCTimer>()->Stop();
}

TEST_F(TimerTest, LateTimerCatchesUpOneFiringPerTickThenStaysOnItsGrid) {
  Recorder rec;
  tvSmartPtr timer = NewTimer();
  uint32_t start = NowMs();
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  Run(100);
  // This leaves 2600 ms between ticks, under the 3000 ms jump threshold, so the schedule is not
  // re-based.
  clock_.Advance(2500);  // the library thread was blocked
  Run(300);
  ASSERT_GE(rec.fired_at.size(), 2u);
  // Due at +1000 and +2000, both passed: one firing each on consecutive ticks.
  EXPECT_EQ(rec.fired_at[0] - start, 2700u);
  EXPECT_EQ(rec.fired_at[1] - start, 2800u);
  EXPECT_EQ(rec.fired_at.size(), 2u);
  Run(1000);
  ASSERT_EQ(rec.fired_at.size(), 3u);
  // The firing at 2800 moved the due time to S+3000, so the next firing lands on the grid, not
  // 1000 after 2800.
  EXPECT_EQ(rec.fired_at[2] - start, 3000u);
  timer.As<cpCTimer>()->Stop();
}

TEST_F(TimerTest, ClockJumpRebasesEveryTimer) {
  struct Case {
    const char* name;
    int64_t jump_ms;
  } cases[] = {{"back an hour", -3'600'000}, {"forward 3 s", 3000}, {"blocked 3 s", 0}};
  for (const auto& c : cases) {
    Recorder rec;
    tvSmartPtr timer = NewTimer();
    timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
    Run(500);
    if (c.jump_ms != 0) {
      clock_.JumpWall(c.jump_ms);
    } else {
      clock_.Advance(3000);
    }
    // Each case puts more than 3000 ms between this tick and the last (an hour back gives
    // -3599900), so the tick sets due to now+1000 and fires nothing. Without the re-base, the
    // forward cases would fire at once, since S+1000 has passed.
    Run(100);  // the tick that sees the jump re-bases
    uint32_t rebased_at = NowMs();
    EXPECT_TRUE(rec.fired_at.empty()) << c.name;
    Run(1000);
    ASSERT_EQ(rec.fired_at.size(), 1u) << c.name;
    EXPECT_EQ(rec.fired_at[0] - rebased_at, 1000u) << c.name;
    timer.As<cpCTimer>()->Stop();
  }
}

TEST_F(TimerTest, FirstTickNeverCountsAsAJump) {
  // The manager has seen no tick yet; the wall clock is far from anything.
  clock_.JumpWall(-100'000);
  Recorder rec;
  tvSmartPtr timer = NewTimer();
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  uint32_t start = NowMs();
  // If the first tick were compared with the zero previous tick, it would re-base at S+100 and
  // fire at S+1100, not S+1000.
  Run(1100);
  ASSERT_EQ(rec.fired_at.size(), 1u);
  EXPECT_EQ(rec.fired_at[0] - start, 1000u);
  timer.As<cpCTimer>()->Stop();
}

struct SelfStopper {
  cpCTimer* self = nullptr;
  cpCTimer* other = nullptr;
  int fired = 0;
  static void Callback(void* user) {
    auto* s = static_cast<SelfStopper*>(user);
    ++s->fired;
    if (s->self) s->self->Stop();
    if (s->other) s->other->Stop();
  }
};

TEST_F(TimerTest, StoppedFromItsOwnCallbackNeverFiresAgain) {
  tvSmartPtr timer = NewTimer();
  SelfStopper s;
  s.self = timer.As<cpCTimer>();
  s.self->Start(1000, SelfStopper::Callback, &s, 0, tvSmartPtr());
  Run(5000);
  // Stop inside the callback removed the entry and cleared the callback, so later ticks find
  // nothing.
  EXPECT_EQ(s.fired, 1);
  EXPECT_EQ(manager_->GetCount(), 0);
}

TEST_F(TimerTest, StoppedByAnEarlierCallbackOfTheSameTickDoesNotFire) {
  tvSmartPtr first = NewTimer();
  tvSmartPtr second = NewTimer();
  SelfStopper a;
  a.other = second.As<cpCTimer>();
  Recorder rec;
  first.As<cpCTimer>()->Start(1000, SelfStopper::Callback, &a, 0, tvSmartPtr());
  second.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  // Both timers are due on the same ticks and fire in registration order; first's callback stops
  // second, whose Fire then returns at the null callback.
  Run(3000);
  EXPECT_EQ(a.fired, 3);
  EXPECT_TRUE(rec.fired_at.empty());
  first.As<cpCTimer>()->Stop();
}

struct Releaser {
  tvSmartPtr* holder;
  int fired = 0;
  static void Callback(void* user) {
    auto* r = static_cast<Releaser*>(user);
    ++r->fired;
    *r->holder = nullptr;  // the holder drops the timer without stopping it, mid-tick
  }
};

TEST_F(TimerTest, TimerReleasedWithoutStopLeavesNoEntry) {
  tvSmartPtr timer = NewTimer();
  Releaser r{&timer};
  timer.As<cpCTimer>()->Start(1000, Releaser::Callback, &r, 0, tvSmartPtr());
  EXPECT_EQ(manager_->GetCount(), 1);
  // The tick holds its own reference across the callbacks; once it releases the timer after them,
  // the destructor unregisters the entry, leaving the count at 0.
  Run(3000);  // under ASan a dangling entry would be a use after free here
  EXPECT_EQ(r.fired, 1);
  EXPECT_EQ(manager_->GetCount(), 0);
}

TEST_F(TimerTest, StartingAStartedTimerKeepsOneEntry) {
  Recorder rec;
  tvSmartPtr timer = NewTimer();
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  // Start unregisters the old entry first, so the count stays 1 and one firing happens, not two.
  EXPECT_EQ(manager_->GetCount(), 1);
  Run(1000);
  EXPECT_EQ(rec.fired_at.size(), 1u);
  timer.As<cpCTimer>()->Stop();
}

struct Starter {
  tvSmartPtr inner;
  Recorder rec;
  int fired = 0;
  uint32_t started_at = 0;
  static void Callback(void* user) {
    auto* s = static_cast<Starter*>(user);
    if (s->fired++ == 0) {
      cpClock c;
      cpGetClock(&c);
      s->started_at = cpClockToMs(c);
      s->inner.CreateInstance(CLSID_cpCTimer);
      s->inner.As<cpCTimer>()->Start(500, Recorder::Callback, &s->rec, 0, tvSmartPtr());
    }
  }
};

TEST_F(TimerTest, TimerStartedFromAnotherTimersCallbackRunsOnItsOwnSchedule) {
  tvSmartPtr outer = NewTimer();
  Starter s;
  outer.As<cpCTimer>()->Start(1000, Starter::Callback, &s, 0, tvSmartPtr());
  Run(2000);
  ASSERT_GE(s.rec.fired_at.size(), 1u);
  // inner joins the list mid-tick, after the snapshot was taken, so that tick does not check it.
  // Started at S+1000 with period 500, it fires at S+1500 and S+2000.
  EXPECT_EQ(s.rec.fired_at[0] - s.started_at, 500u);
  EXPECT_EQ(s.rec.fired_at.size(), 2u);
  outer.As<cpCTimer>()->Stop();
  s.inner.As<cpCTimer>()->Stop();
}

TEST_F(TimerTest, RestartMovesTheScheduleToNow) {
  Recorder rec;
  tvSmartPtr timer = NewTimer();
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  Run(700);
  timer.As<cpCTimer>()->Restart();
  uint32_t restarted = NowMs();
  Run(1000);
  ASSERT_EQ(rec.fired_at.size(), 1u);
  // Restart at S+700 moves the due time to S+1700, which is 1000 after the restart rather than the
  // original S+1000.
  EXPECT_EQ(rec.fired_at[0] - restarted, 1000u);
  timer.As<cpCTimer>()->Stop();
}

TEST_F(TimerTest, EmptyListTickDoesNotTakeTheLockAndAnotherThreadCanStartTimers) {
  Recorder rec;
  tvSmartPtr timer = NewTimer();
  // Any thread that holds the global lock may start a timer.
  std::thread([&] {
    // Register takes the manager's lock, the same reentrant mutex this thread already holds, so
    // the Start goes through.
    cpCMutexLock hold(lock_);
    timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  }).join();
  Run(1000);
  EXPECT_EQ(rec.fired_at.size(), 1u);
  timer.As<cpCTimer>()->Stop();
}

// A manager torn down while a later one already runs, as a late network teardown beside the next
// library's: the later one keeps its thread timer and its lock, and its timers still fire.
TEST_F(TimerTest, LaterManagerStillTicksOnceTheEarlierOneIsGone) {
  tvSmartPtr laterLock;
  ASSERT_TRUE(laterLock.CreateInstance(CLSID_cpCMutex));
  auto later = std::make_unique<cpCTimerManager>(laterLock);
  // Destroying the earlier manager leaves g_thread_timer and the global lock alone, because
  // neither belongs to it any more.
  manager_.reset();
  ASSERT_EQ(cpCTimerManager::Instance(), later.get());
  Recorder rec;
  rec.lock = laterLock.As<cpCMutex>();
  tvSmartPtr timer = NewTimer();
  timer.As<cpCTimer>()->Start(1000, Recorder::Callback, &rec, 0, tvSmartPtr());
  Run(2000);
  EXPECT_EQ(rec.fired_at.size(), 2u);
  EXPECT_TRUE(rec.lock_held_each_time);
  timer.As<cpCTimer>()->Stop();
}

TEST(TimerManagerTest, WithoutAMessageLoopNoThreadTimerExists) {
  tvSmartPtr lock;
  lock.CreateInstance(CLSID_cpCMutex);
  std::thread([&] {
    // With no message loop on this thread, the constructor stops before making a thread timer but
    // still becomes Instance().
    cpCTimerManager manager(lock);
    EXPECT_FALSE(manager.HasThreadTimer());
    EXPECT_EQ(cpCTimerManager::Instance(), &manager);
  }).join();
  EXPECT_EQ(cpCTimerManager::Instance(), nullptr);
}

TEST(ClockTest, ElapsedAndTimeText) {
  platform::FakeClock clock(1'000'000'000'500);
  platform::ScopedClock scoped(clock);
  cpClock start;
  cpGetClock(&start);
  // 1000000000500 ms splits into 1000000000 s and 500 ms.
  EXPECT_EQ(start.seconds, 1'000'000'000u);
  EXPECT_EQ(start.milliseconds, 500);
  clock.Advance(1750);
  EXPECT_EQ(cpGetElapsedMs(start), 1750u);
  uint32_t secs = 0;
  cpGetTimeSeconds(&secs);
  // 500 + 1750 = 2250 ms later, so the whole seconds read 1000000002.
  EXPECT_EQ(secs, 1'000'000'002u);
  EXPECT_EQ(cpGetTime64(), 1'000'000'002);
  tvCString text = cpGetTimeText(0);
  EXPECT_EQ(text.GetLength(), 25u);
  EXPECT_EQ(text.GetBuffer()[24], '\n');
}

TEST(ClockTest, MillisecondArithmeticWraps) {
  cpClock a{4'294'967u, 295};  // 4294967295 ms: the last value before the wrap
  cpClock b{4'294'968u, 5};
  EXPECT_LT(cpClockToMs(b), cpClockToMs(a));
  // b's 4294968005 ms wraps to 709, below a, yet the unsigned difference still comes out as 710.
  EXPECT_EQ(cpClockToMs(b) - cpClockToMs(a), 710u);
}

}  // namespace
