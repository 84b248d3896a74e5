#include "sync/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(MutexTest, CreatedByClassIdAndReentrant) {
  tvSmartPtr holder;
  ASSERT_TRUE(holder.CreateInstance(CLSID_cpCMutex));
  auto* m = holder.As<cpCMutex>();
  EXPECT_EQ(m->Lock(), CP_OK);
  EXPECT_EQ(m->Lock(), CP_OK);
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  EXPECT_EQ(m->Unlock(), CP_OK);
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  EXPECT_EQ(m->Unlock(), CP_OK);
  EXPECT_FALSE(m->IsHeldByCurrentThread());
  EXPECT_EQ(m->SetUserValue(42), CP_OK);
}

TEST(MutexTest, ExcludesOtherThreads) {
  tvSmartPtr holder;
  holder.CreateInstance(CLSID_cpCMutex);
  auto* m = holder.As<cpCMutex>();
  int counter = 0;  // protected by m; TSan checks that
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        cpCMutexLock outer(m);
        cpCMutexLock inner(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

TEST(MutexTest, FullReleaseLetsAnotherThreadInAndRetakesTheSameDepth) {
  tvSmartPtr holder;
  holder.CreateInstance(CLSID_cpCMutex);
  auto* m = holder.As<cpCMutex>();
  m->Lock();
  m->Lock();
  m->Lock();
  std::atomic<bool> other_got_it{false};
  {
    cpCMutexUnlockAll released(m);
    EXPECT_FALSE(m->IsHeldByCurrentThread());
    std::thread([&] {
      cpCMutexLock hold(m);
      other_got_it = true;
    }).join();
  }
  EXPECT_TRUE(other_got_it);
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  m->Unlock();
  m->Unlock();
  EXPECT_TRUE(m->IsHeldByCurrentThread());  // still one level: the depth came back as 3
  m->Unlock();
  EXPECT_FALSE(m->IsHeldByCurrentThread());
}

TEST(MutexTest, UnlockAllWhenNotHeldDoesNothing) {
  tvSmartPtr holder;
  holder.CreateInstance(CLSID_cpCMutex);
  auto* m = holder.As<cpCMutex>();
  { cpCMutexUnlockAll released(m); }
  EXPECT_FALSE(m->IsHeldByCurrentThread());
  cpCMutexLock hold(m);
  EXPECT_TRUE(m->IsHeldByCurrentThread());
}

// A release by a thread that does not hold the lock would unbalance the holder's depth or free
// another thread's hold: debug builds stop there, others refuse it and change nothing.
TEST(MutexTest, ReleaseByAThreadThatDoesNotHoldItIsRefused) {
  struct Case {
    const char* what;
    bool held_here;  // the test thread holds it while another thread tries
  } cases[] = {
      {"held by nobody", false},
      {"held by another thread", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tvSmartPtr holder;
    holder.CreateInstance(CLSID_cpCMutex);
    auto* m = holder.As<cpCMutex>();
    // Each runs the release on a thread of its own, after the test thread took its hold.
    auto release_one = [&] {
      if (c.held_here) m->Lock();
      tvResult result = CP_OK;
      std::thread([&] { result = m->Unlock(); }).join();
      return result;
    };
    auto release_all = [&] {
      if (c.held_here) m->Lock();
      uint32_t depth = 99;
      std::thread([&] { depth = m->UnlockAll(); }).join();
      return depth;
    };
#ifdef NDEBUG
    EXPECT_EQ(release_one(), CP_FAIL);
    EXPECT_EQ(m->IsHeldByCurrentThread(), c.held_here);
    EXPECT_EQ(release_all(), 0u);
    EXPECT_EQ(m->IsHeldByCurrentThread(), c.held_here);
    if (c.held_here) {
      // Both holds taken above are still there and still exclude other threads.
      EXPECT_EQ(m->Unlock(), CP_OK);
      EXPECT_EQ(m->Unlock(), CP_OK);
    }
    std::atomic<bool> other_got_it{false};
    std::thread([&] {
      cpCMutexLock hold(m);
      other_got_it = true;
    }).join();
    EXPECT_TRUE(other_got_it);
#else
    // The child runs the release on a thread of its own: a fresh process is the safe fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(release_one(), "does not hold");
    EXPECT_DEATH(release_all(), "does not hold");
#endif
  }
}

}  // namespace
