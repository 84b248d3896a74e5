/*
 * Runs the collector on a fake clock with a real timer manager and message loop, so that its sweep
 * timer fires as fake time passes. Run advances time in 100 ms steps and dispatches what became
 * due after each step. Tracked counts its own destructions, so each test can see exactly when the
 * collector's last reference went.
 */
#include "collector/garbage_collector.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/message_loop.h"
#include "sync/mutex.h"
#include "timer/clock.h"
#include "timer/timer_manager.h"

namespace {

struct Tracked : tvTRefCounted<tvIUnknown> {
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }
  int* destroyed_;
};

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    lock_.CreateInstance(CLSID_cpCMutex);
    timers_ = std::make_unique<cpCTimerManager>(lock_);
    tvCGarbageCollector::CreateInstance();
  }
  // The collector goes before the timer manager, so its sweep timer is stopped while the manager
  // still exists.
  ~CollectorTest() override {
    tvCGarbageCollector::DestroyInstance();
    timers_.reset();
  }
  void Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 100) {
      clock_.Advance(100);
      loop_.RunUntilIdle();
    }
  }
  uint32_t NowMs() {
    cpClock c;
    cpGetClock(&c);
    return cpClockToMs(c);
  }
  tvCGarbageCollector* gc() { return tvCGarbageCollector::Instance(); }

  platform::FakeClock clock_{1'700'000'000'400};
  platform::ScopedClock scoped_{clock_};
  platform::MessageLoop loop_{&clock_};
  tvSmartPtr lock_;
  std::unique_ptr<cpCTimerManager> timers_;
  int destroyed_ = 0;
};

TEST_F(CollectorTest, ReleasedByTheSweepBetweenThreeAndSevenSecondsAfterPut) {
  // Puts at different points of the 3 s sweep cycle, to reach both ends of the release window.
  for (uint32_t delay : {0u, 1300u, 2900u}) {
    Run(delay);
    int before = destroyed_;
    gc()->Put(tvSmartPtr(new Tracked(&destroyed_)));
    uint32_t put_at = NowMs();
    uint32_t elapsed = 0;
    // Steps until the object is destroyed, or until 10 s have passed so a lost object cannot hang
    // the test.
    while (destroyed_ == before && elapsed < 10000) {
      Run(100);
      elapsed = NowMs() - put_at;
    }
    EXPECT_EQ(destroyed_, before + 1) << delay;
    EXPECT_GE(elapsed, 3000u) << delay;
    EXPECT_LE(elapsed, 7000u) << delay;
  }
}

TEST_F(CollectorTest, EmptyHolderAddsNothing) {
  gc()->Put(tvSmartPtr());
  EXPECT_EQ(gc()->GetCount(), 0);
}

TEST_F(CollectorTest, ObjectHeldElsewhereOnlyLosesTheCollectorsReferences) {
  tvSmartPtr keep(new Tracked(&destroyed_));
  auto* tracked = keep.As<Tracked>();
  gc()->Put(keep);
  Run(2700);  // sweeps run at 3 s, 6 s, 9 s: the second Put is due for the one at 9 s
  gc()->Put(keep);
  // One reference from keep plus one from each of the two collector entries.
  EXPECT_EQ(tracked->ref_count(), 3u);
  Run(4000);
  EXPECT_EQ(tracked->ref_count(), 2u);
  Run(3000);
  EXPECT_EQ(tracked->ref_count(), 1u);
  // keep still holds the last reference, so the object outlives both entries.
  EXPECT_EQ(destroyed_, 0);
}

TEST_F(CollectorTest, SweepStopsAtTheFirstEntryNotYetDue) {
  gc()->Put(tvSmartPtr(new Tracked(&destroyed_)));
  clock_.JumpWall(-10'000);  // the wall clock set back: the next Put is due earlier
  gc()->Put(tvSmartPtr(new Tracked(&destroyed_)));
  clock_.JumpWall(5'000);
  gc()->Sweep();
  EXPECT_EQ(destroyed_, 0);  // the head is not due, so the due one behind it waits too
  // Now both entries are past due, so a single sweep releases both, head first.
  clock_.JumpWall(10'000);
  gc()->Sweep();
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(CollectorTest, ShutdownReleasesEntriesNotYetDueAndInstanceIsNotRemade) {
  gc()->Put(tvSmartPtr(new Tracked(&destroyed_)));
  // The count includes the collector's own sweep timer.
  int32_t timers_before = timers_->GetCount();
  tvCGarbageCollector::DestroyInstance();
  // Shutdown releases entries that are not yet due at once, rather than dropping them.
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(timers_->GetCount(), timers_before - 1);
  // A late Put after shut-down neither recreates a collector with a timer nor keeps the object.
  gc()->Put(tvSmartPtr(new Tracked(&destroyed_)));
  EXPECT_EQ(destroyed_, 2);
  EXPECT_EQ(timers_->GetCount(), timers_before - 1);
  tvCGarbageCollector::CreateInstance();
  // A fresh collector starts its own sweep timer again.
  EXPECT_EQ(timers_->GetCount(), timers_before);
  gc()->Put(tvSmartPtr(new Tracked(&destroyed_)));
  // The real collector keeps entries again, unlike the inert one used after shut-down.
  EXPECT_EQ(gc()->GetCount(), 1);
}

}  // namespace
