// Connections over real loopback sockets: the kernel's notifier, the manager's window and the
// actions together. Timers run on the fake clock; only socket traffic needs real time, and the
// pumps wait for a condition, never for a fixed time.

#include <errno.h>

#include <chrono>
#include <string>
#include <thread>

#include "connection/connection_test_util.h"
#include "platform/socket_test_support.h"
#include "resolve/host_resolve_cache.h"
#include "socket/socket.h"
#include "testing/socket/loopback_peer.h"
#include "testing/socket/private_network.h"

namespace conntest {
namespace {

constexpr uint32_t kLoopbackIp = 0x0100007F;       // 127.0.0.1 in network byte order
constexpr uint32_t kOtherLoopbackIp = 0x0200007F;  // 127.0.0.2

class LoopbackTest : public ReactorFixture {
 protected:
  tvSmartPtr Open(uint32_t flags, uint32_t action, std::vector<tvClassId> layers) {
    tvSmartPtr c = NewConnection();
    EXPECT_EQ(c.As<tvIQoSContext>()->Open(action, flags, nullptr), CP_OK);
    for (tvClassId id : layers) c.As<tvIQoSContext>()->AddLayer(id, 1);
    return c;
  }
  tvSmartPtr OpenConnected(uint32_t flags, uint32_t action, std::vector<tvClassId> layers, int* peer_index) {
    tvSmartPtr c = Open(flags, action, layers);
    c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, peer_.port()});
    *peer_index = peer_.Accept();
    EXPECT_GE(*peer_index, 0);
    EXPECT_TRUE(PumpUntil([&] { return Up(c); })) << State(c);
    return c;
  }
  static bool Up(const tvSmartPtr& c) { return State(c) == kQoSStateConnected || State(c) == kQoSStateIdle; }
  // Pumps the loop in real time until the condition holds (at most 5 s).
  bool PumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      dispatched_ += loop_.RunUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Lets in-flight traffic land and dispatches it; returns how many messages that took.
  size_t Settle() {
    size_t n = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      n += loop_.RunUntilIdle();
    }
    dispatched_ += n;
    return n;
  }

  trxtest::LoopbackPeer peer_;
  size_t dispatched_ = 0;
};

TEST_F(LoopbackTest, ConnectsAndCarriesBytesBothWays) {
  int p = -1;
  tvSmartPtr c = OpenConnected(5, kQoSActionHigh, {kLayerA}, &p);
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  EXPECT_EQ(RecordingLayer::Log().front(), "A:connected");
  c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>("hello"), 5);
  std::string got;
  ASSERT_TRUE(PumpUntil([&] { return (got += peer_.Drain(p)) == "hello"; }));
  ASSERT_TRUE(peer_.Send(p, "world"));
  ASSERT_TRUE(PumpUntil([&] { return a->received == "world"; }));
  c.As<tvIQoSContext>()->Close();
}

TEST_F(LoopbackTest, RefusedConnectReportsEventOneMarksTheAddressBadAndCloses) {
  // 0.0.0.0 is refused by the socket layer itself, at once; it must look like a closed port.
  struct Case {
    const char* what;
    uint32_t refused_ip;
  } cases[] = {
      {"closed port", kLoopbackIp},
      {"zero address", 0},
  };
  const uint16_t port = trxtest::LoopbackPeer::UnusedPort();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RecordingLayer::Log().clear();
    nwCHostResolveCache::ClearForTesting();
    static uint32_t first;
    first = k.refused_ip;
    nwCHostResolveCache::SetResolverForTesting([](const char*, std::vector<uint32_t>* out) {
      out->assign({first, kOtherLoopbackIp});
      return CP_OK;
    });
    uint32_t resolved = 1;
    ASSERT_TRUE(nwCHostResolveCache::Resolve("refusing.test", port, &resolved));
    ASSERT_EQ(resolved, k.refused_ip);
    tvSmartPtr c = Open(5, kQoSActionHigh, {kLayerA});
    auto* q = c.As<tvIQoSContext>();
    q->SetHostName("refusing.test");
    q->SetRemoteAddress(cpAddress{k.refused_ip, port});
    q->Connect(cpAddress{k.refused_ip, port});
    ASSERT_TRUE(PumpUntil([&] { return State(c) == kQoSStateClosed; }));
    EXPECT_EQ(RecordingLayer::Log(), (std::vector<std::string>{"A:notify1", "A:close"}));
    ASSERT_TRUE(nwCHostResolveCache::Resolve("refusing.test", port, &resolved));
    EXPECT_EQ(resolved, kOtherLoopbackIp);
  }
  nwCHostResolveCache::SetResolverForTesting(nullptr);
  nwCHostResolveCache::ClearForTesting();
}

// A connect that the kernel fails at once ends the attempt at once, before any time passes on the
// clock that runs the connect time-out: a refusal or an unreachable host as connect failed, any
// other failure by the close request.
TEST_F(LoopbackTest, ConnectThatFailsAtOnceEndsTheAttemptAtOnce) {
  struct Case {
    const char* name;
    int error;
    std::vector<std::string> log;
  } cases[] = {
      {"refused", ECONNREFUSED, {"A:notify1", "A:close"}},
      {"host unreachable", EHOSTUNREACH, {"A:unreachable", "A:notify1", "A:close"}},
      {"no local port left", EADDRNOTAVAIL, {"A:close"}},
      {"no resources for the route", EAGAIN, {"A:close"}},
      {"network unreachable", ENETUNREACH, {"A:close"}},
      {"reset", ECONNRESET, {"A:close"}},
      {"timed out", ETIMEDOUT, {"A:close"}},
      {"refused by a firewall rule", EPERM, {"A:close"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RecordingLayer::Log().clear();
    tvSmartPtr c = Open(5, kQoSActionHigh, {kLayerA});
    {
      platform::ScopedConnectErrno scripted(k.error);
      c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, peer_.port()});
    }
    Settle();
    EXPECT_EQ(State(c), kQoSStateClosed);
    EXPECT_EQ(RecordingLayer::Log(), k.log);
    c.As<tvIQoSContext>()->Close();
  }
}

// The same with the kernel's own answer, in a network of the test's own whose local ports are
// all taken: the listener would accept, but no connect can leave.
TEST_F(LoopbackTest, NoLocalPortLeftEndsTheAttemptAtOnce) {
  trxtest::PrivateNetwork network;
  if (!network.entered()) GTEST_SKIP() << "no network of our own: " << network.why();
  trxtest::LoopbackPeer listener;
  ASSERT_NE(listener.port(), 0);
  ASSERT_TRUE(network.UseUpLocalPorts()) << network.why();
  tvSmartPtr c = Open(5, kQoSActionHigh, {kLayerA});
  c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, listener.port()});
  Settle();
  EXPECT_EQ(State(c), kQoSStateClosed);
  EXPECT_EQ(RecordingLayer::Log(), (std::vector<std::string>{"A:close"}));
  c.As<tvIQoSContext>()->Close();
}

TEST_F(LoopbackTest, AcceptedThenClosedByThePeer) {
  int p = -1;
  tvSmartPtr c = OpenConnected(5, kQoSActionHigh, {kLayerA}, &p);
  peer_.Close(p);
  ASSERT_TRUE(PumpUntil([&] { return State(c) == kQoSStateClosed; }));
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->closes, 1);
}

TEST_F(LoopbackTest, PeerThatSendsThenClosesIsReadCompletelyBeforeTheClose) {
  int p = -1;
  tvSmartPtr c = OpenConnected(5, kQoSActionHigh, {kLayerA}, &p);
  std::string body(3 << 20, 'b');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  std::thread sender([&] {
    peer_.Send(p, body);
    peer_.Close(p);
  });
  bool closed = PumpUntil([&] { return State(c) == kQoSStateClosed; });
  sender.join();
  ASSERT_TRUE(closed);
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  EXPECT_EQ(a->received.size(), body.size());
  EXPECT_TRUE(a->received == body);
  EXPECT_EQ(RecordingLayer::Log().back(), "A:close");
}

TEST_F(LoopbackTest, ThrottledReceiveNeitherSpinsNorLosesTheTail) {
  int p = -1;
  tvSmartPtr c = OpenConnected(5, kQoSActionOwnReceiveOnly, {kLayerA}, &p);
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  uint32_t limit = 16384;
  c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionReceive, &limit);
  std::string body(50000, 't');
  body.back() = 'z';
  ASSERT_TRUE(peer_.Send(p, body));
  peer_.Close(p);
  Settle();
  EXPECT_TRUE(a->received.empty());  // no allowance before the first period end
  for (uint32_t period = 1; period <= 4 && State(c) != kQoSStateClosed; ++period) {
    RunPeriods(1);
    size_t messages = Settle();
    EXPECT_LE(a->received.size(), period * limit) << period;
    EXPECT_LT(messages, 20u) << "a blocked connection must not spin";
  }
  ASSERT_TRUE(PumpUntil([&] { return State(c) == kQoSStateClosed; }));
  EXPECT_EQ(a->received, body);
}

TEST_F(LoopbackTest, SixtyFourSlotsFullThenOneMoreIsRefused) {
  std::vector<tvSmartPtr> all;
  for (int i = 0; i < cpCQoS::kMaxSlots; ++i) {
    all.push_back(Open(5, kQoSActionHigh, {}));
    all.back().As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, peer_.port()});
    ASSERT_GE(peer_.Accept(), 0);
  }
  tvSmartPtr extra = NewConnection();
  EXPECT_EQ(extra.As<tvIQoSContext>()->Open(kQoSActionHigh, 5, nullptr), CP_FAIL);
  ASSERT_TRUE(PumpUntil([&] {
    for (auto& c : all) {
      if (!Up(c)) return false;
    }
    return true;
  }));
  all[10].As<tvIQoSContext>()->Close();
  tvSmartPtr again = Open(5, kQoSActionHigh, {});
  EXPECT_EQ(Ctx(again)->socket_record()->slot, 10);
  for (auto& c : all) c.As<tvIQoSContext>()->Close();
  again.As<tvIQoSContext>()->Close();
}

TEST_F(LoopbackTest, ResetPeerClosesTheConnectionWithoutSigpipe) {
  int p = -1;
  tvSmartPtr c = OpenConnected(5 | kQoSEventCloseRequest, kQoSActionHigh, {kLayerA}, &p);
  peer_.Reset(p);
  std::string chunk(65536, 'w');
  // Sends into the reset connection would raise SIGPIPE and end the test without MSG_NOSIGNAL.
  ASSERT_TRUE(PumpUntil([&] {
    if (State(c) != kQoSStateClosed) c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>(chunk.data()), 65536);
    return State(c) == kQoSStateClosed;
  }));
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->closes, 1);
}

// The connect timer runs on the fake clock, so a connection left waiting for it never closes here.
TEST_F(LoopbackTest, ResetRightAfterAcceptIsAConnectThenAPromptClose) {
  // The reset usually lands before the loop sees the connect, but not always: repeat.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RecordingLayer::Log().clear();
    tvSmartPtr c = Open(5 | kQoSEventCloseRequest, kQoSActionHigh, {kLayerA});
    c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, peer_.port()});
    int p = peer_.Accept();
    ASSERT_GE(p, 0);
    peer_.Reset(p);
    ASSERT_TRUE(PumpUntil([&] { return State(c) == kQoSStateClosed; })) << "state " << State(c);
    EXPECT_EQ(RecordingLayer::Log(), (std::vector<std::string>{"A:connected", "A:close"}));
  }
}

// A library entry point opens and connects on its own thread under the global lock; the events
// still arrive on the library thread.
TEST_F(LoopbackTest, ConnectionOpenedOnAnotherThreadGetsItsEventsOnTheLoopThread) {
  tvSmartPtr c;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id connected_on;
  {
    cpCMutexUnlockAll release(lock_.As<cpCMutex>());
    std::thread caller([&] {
      cpCQoS::Instance()->Lock();
      c = Open(5, kQoSActionHigh, {kLayerA});
      RecordingLayer::Find(kLayerA)->on_notify = nullptr;
      c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, peer_.port()});
      cpCQoS::Instance()->Unlock();
    });
    caller.join();
  }
  ASSERT_GE(peer_.Accept(), 0);
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  ASSERT_TRUE(PumpUntil([&] {
    if (!RecordingLayer::Log().empty() && connected_on == std::thread::id()) connected_on = std::this_thread::get_id();
    return Up(c);
  }));
  EXPECT_EQ(connected_on, loop_thread);
  EXPECT_EQ(a->closes, 0);
  c.As<tvIQoSContext>()->Close();
}

}  // namespace
}  // namespace conntest
