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

}  // namespace
