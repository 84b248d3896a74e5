/*
 * Unit tests for the result-code helpers and for tvSmartPtr's reference counting. The first two
 * tests run tables of codes through tvSameCondition, tvFailed, tvSucceeded and tvResultModule. The
 * rest build Probe objects, which bump a caller's counter when destroyed, and watch ref_count()
 * and that counter as holders are copied, reassigned, emptied and refilled. Keeper lets one object
 * be the only owner of another, to check the order of steps inside assignment.
 */
#include <gtest/gtest.h>

#include "object/result_codes.h"
#include "object/smart_ptr.h"

namespace {

// Counts destructions so a test can see an object die exactly once.
class Probe : public tvTRefCounted<tvIUnknown> {
 public:
  explicit Probe(int* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Keeps the only reference to another object.
class Keeper : public tvTRefCounted<tvIUnknown> {
 public:
  // When the keeper dies, this holder's destructor releases whatever it keeps.
  tvSmartPtr kept;
};

// Both codes are masked with 0xFFFFF: 0x8032000A and 0x8022000A both give 0x2000A, so they match
// although their modules are 3 and 2.
TEST(ResultCodeTest, ConditionsCompareByTheLowTwentyBits) {
  struct Case {
    tvResult a, b;
    bool same;
  } cases[] = {
      {CP_E_WOULD_BLOCK, 0x8032000A, true},  // would-block raised by the network layers
      {CP_E_WOULD_BLOCK, 0x8002000A, true},
      {CP_E_WOULD_BLOCK, CP_E_IN_PROGRESS, false},
      {CP_E_REFUSED, 0x80620005, true},
      {CP_OK, NW_OK, true},  // both have a zero condition
      {CP_FAIL, CP_E_NO_SOCKET, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvSameCondition(c.a, c.b), c.same) << std::hex << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(tvIsWouldBlock(0x8032000A));
  EXPECT_FALSE(tvIsWouldBlock(CP_FAIL));
}

// The module is bits 20-29: 0x80300000 >> 20 is 0x803, and masking with 0x3FF leaves 3.
TEST(ResultCodeTest, FailureAndSuccessBitsAndModules) {
  struct Case {
    tvResult r;
    bool failed, succeeded;
    uint32_t module;
  } cases[] = {
      {TV_OK, false, true, 0},           {TV_E_NOINTERFACE, true, false, 0},
      {CP_OK, false, true, 2},           {CP_E_WOULD_BLOCK, true, false, 2},
      {NW_FAIL, true, false, 3},         {UT_OK, false, true, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvFailed(c.r), c.failed) << std::hex << c.r;
    // Bit 31 is both the failure flag and the sign bit, so a failed code reads as negative as
    // int32_t.
    EXPECT_EQ(static_cast<int32_t>(c.r) < 0, c.failed) << std::hex << c.r;
    EXPECT_EQ(tvSucceeded(c.r), c.succeeded) << std::hex << c.r;
    EXPECT_EQ(tvResultModule(c.r), c.module) << std::hex << c.r;
  }
}

TEST(SmartPtrTest, CountsFollowHoldersAndTheObjectDiesOnce) {
  int destroyed = 0;
  auto* probe = new Probe(&destroyed);
  // The mix-in starts at 0, so the probe has no owner until a holder takes the first reference.
  EXPECT_EQ(probe->ref_count(), 0u);
  {
    tvSmartPtr a(probe);
    EXPECT_EQ(probe->ref_count(), 1u);
    {
      tvSmartPtr b(a);
      EXPECT_EQ(probe->ref_count(), 2u);
      a = a;  // self-assignment changes nothing
      b = probe;  // the pointer already held changes nothing
      EXPECT_EQ(probe->ref_count(), 2u);
    }
    EXPECT_EQ(probe->ref_count(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  // Leaving the scope takes the count from 1 to 0, which deletes the probe.
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartPtrTest, AssigningNullEmptiesAndReleases) {
  int destroyed = 0;
  tvSmartPtr a(new Probe(&destroyed));
  a = nullptr;
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_FALSE(a);
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartPtrTest, AssignmentKeepsTheNewObjectAliveWhenOnlyTheOldHeldIt) {
  int destroyed = 0;
  tvSmartPtr holder(new Keeper);
  auto* probe = new Probe(&destroyed);
  holder.As<Keeper>()->kept = probe;
  // Releasing the keeper first would free the probe before it is stored.
  holder = probe;
  // Assignment took the probe from 1 to 2; the keeper's death and its kept holder's release
  // brought it back to 1.
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(probe->ref_count(), 1u);
  holder = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartPtrTest, CreateInstanceOfAnUnknownIdEmptiesTheHolder) {
  int destroyed = 0;
  tvSmartPtr holder(new Probe(&destroyed));
  // The holder is emptied before creation is tried, so the old probe dies even though no object
  // comes back.
  EXPECT_FALSE(holder.CreateInstance(0x5009));
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST(SmartPtrTest, QueryInterfaceOnEmptyOrPlainObjectFails) {
  int destroyed = 0;
  tvSmartPtr holder;
  // A sentinel shows whether QueryInterface writes to out; neither the empty holder nor the plain
  // mix-in does.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(holder.QueryInterface(IID_nwIQoSNetStack, &out));
  holder = new Probe(&destroyed);
  EXPECT_FALSE(holder.QueryInterface(IID_nwIQoSNetStack, &out));
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
}

TEST(SmartPtrTest, ReleaseOfTheLastReferenceStillReportsOk) {
  int destroyed = 0;
  auto* probe = new Probe(&destroyed);
  probe->AddRef();
  // Release returns TV_OK even when it deleted the object, so the result says nothing of survival.
  EXPECT_EQ(probe->Release(), TV_OK);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
