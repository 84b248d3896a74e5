#include "resolve/host_resolve_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace {

constexpr uint32_t kA = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kB = 0x0200007F;  // 127.0.0.2
constexpr uint32_t kC = 0x0300007F;

// The scripted resolver: answers per name, and counts the questions.
std::map<std::string, std::vector<uint32_t>> g_answers;
std::map<std::string, int> g_questions;

tvResult ScriptedResolver(const char* name, std::vector<uint32_t>* addresses) {
  ++g_questions[name];
  auto it = g_answers.find(name);
  *addresses = it == g_answers.end() ? std::vector<uint32_t>{} : it->second;
  return addresses->empty() ? CP_FAIL : CP_OK;
}

class HostResolveCacheTest : public ::testing::Test {
 protected:
  HostResolveCacheTest() : scoped_(clock_) {
    g_answers = {{"two", {kA, kB}}, {"one", {kA}}};
    g_questions.clear();
    nwCHostResolveCache::ClearForTesting();
    nwCHostResolveCache::SetResolverForTesting(&ScriptedResolver);
  }
  ~HostResolveCacheTest() override {
    nwCHostResolveCache::SetResolverForTesting(nullptr);
    nwCHostResolveCache::ClearForTesting();
  }

  uint32_t Resolve(const char* host, int32_t port = 80) {
    uint32_t address = 0xFFFFFFFF;
    bool ok = nwCHostResolveCache::Resolve(host, port, &address);
    EXPECT_EQ(ok, address != 0) << host;
    return address;
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_;
};

TEST_F(HostResolveCacheTest, ResolvesOncePerFiveSeconds) {
  EXPECT_EQ(Resolve("one"), kA);
  clock_.Advance(4999);
  EXPECT_EQ(Resolve("one"), kA);
  EXPECT_EQ(g_questions["one"], 1);
  clock_.Advance(1);
  EXPECT_EQ(Resolve("one"), kA);
  EXPECT_EQ(g_questions["one"], 2);
}

TEST_F(HostResolveCacheTest, UnresolvableHostIsRememberedForFiveSeconds) {
  EXPECT_EQ(Resolve("nowhere"), 0u);
  clock_.Advance(3000);
  EXPECT_EQ(Resolve("nowhere"), 0u);
  EXPECT_EQ(g_questions["nowhere"], 1);
  clock_.Advance(2000);
  g_answers["nowhere"] = {kC};
  EXPECT_EQ(Resolve("nowhere"), kC);
  EXPECT_EQ(g_questions["nowhere"], 2);
}

TEST_F(HostResolveCacheTest, BadAddressGoesBackAndIsKeptBackFor30Seconds) {
  EXPECT_EQ(Resolve("two"), kA);
  nwCHostResolveCache::MarkAddressBad("two", 80, kA);
  EXPECT_EQ(Resolve("two"), kB);
  // A refresh while the failure is at most 30 seconds old keeps B, A.
  clock_.Advance(30000);
  EXPECT_EQ(Resolve("two"), kB);
  EXPECT_EQ(g_questions["two"], 2);
  // The next refresh comes after the failure is 30 seconds old: it is dropped and the
  // resolver's order holds again.
  clock_.Advance(5000);
  EXPECT_EQ(Resolve("two"), kA);
  EXPECT_EQ(g_questions["two"], 3);
}

TEST_F(HostResolveCacheTest, RefreshAddsNoSecondRecordForARecentFailure) {
  Resolve("two");
  nwCHostResolveCache::MarkAddressBad("two", 80, kA);
  clock_.Advance(5000);
  EXPECT_EQ(Resolve("two"), kB);
  // Were A listed twice, marking B bad would leave an A in front of it either way; with one
  // record of A, the order is A (failed 5 s ago), then B (failed now).
  nwCHostResolveCache::MarkAddressBad("two", 80, kB);
  EXPECT_EQ(Resolve("two"), kA);
  nwCHostResolveCache::MarkAddressBad("two", 80, kA);
  EXPECT_EQ(Resolve("two"), kB);
}

TEST_F(HostResolveCacheTest, EachPortAndEachSpellingHasItsOwnEntry) {
  Resolve("two", 80);
  Resolve("two", 443);
  EXPECT_EQ(g_questions["two"], 2);
  nwCHostResolveCache::MarkAddressBad("two", 80, kA);
  EXPECT_EQ(Resolve("two", 443), kA);
  EXPECT_EQ(Resolve("two", 80), kB);
  g_answers["Two"] = {kC};
  EXPECT_EQ(Resolve("Two", 80), kC);
}

TEST_F(HostResolveCacheTest, MarksForUnknownHostsOrAddressesChangeNothing) {
  nwCHostResolveCache::MarkAddressBad("two", 80, kA);  // never resolved: no entry made
  EXPECT_EQ(Resolve("two"), kA);
  EXPECT_EQ(g_questions["two"], 1);
  nwCHostResolveCache::MarkAddressBad("two", 80, kC);  // not in the list
  nwCHostResolveCache::MarkAddressBad("two", 81, kA);  // other port
  EXPECT_EQ(Resolve("two"), kA);
}

TEST_F(HostResolveCacheTest, ClockSetBackMakesAFailureOld) {
  Resolve("two");
  nwCHostResolveCache::MarkAddressBad("two", 80, kA);
  clock_.JumpWall(-60000);  // now - failed time wraps: older than 30 seconds
  // Resolve time lies in the future too: the unsigned difference is huge, so it refreshes.
  EXPECT_EQ(Resolve("two"), kA);
}

TEST_F(HostResolveCacheTest, NullArgumentsAreRefused) {
  uint32_t address = 7;
  EXPECT_FALSE(nwCHostResolveCache::Resolve(nullptr, 80, &address));
  EXPECT_EQ(address, 0u);
  EXPECT_FALSE(nwCHostResolveCache::Resolve("one", 80, nullptr));
}

}  // namespace

namespace {

TEST(HostResolveCacheSystemTest, LoopbackResolvesThroughTheSystemResolver) {
  nwCHostResolveCache::ClearForTesting();
  uint32_t address = 0;
  ASSERT_TRUE(nwCHostResolveCache::Resolve("127.0.0.1", 80, &address));
  EXPECT_EQ(address, 0x0100007Fu);
  nwCHostResolveCache::ClearForTesting();
}

}  // namespace
