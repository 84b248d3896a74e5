// Connection, manager and bandwidth actions driven through scripted socket calls and the fake
// clock: every socket event is a message the test posts, as the kernel notifier would.

#include <cstring>
#include <map>
#include <string>

#include "connection/connection_test_util.h"
#include "platform/socket.h"
#include "resolve/host_resolve_cache.h"
#include "socket/socket.h"

namespace conntest {
namespace {

using platform::SocketHandle;

class FakeSocketApi : public platform::SocketApi {
 public:
  struct Sock {
    bool open = true;
    int connect_result = platform::kWsaWouldBlock;
    uint32_t connect_ip = 0;
    uint16_t connect_port = 0;
    std::string inbox;  // what the peer has sent
    bool peer_closed = false;
    size_t send_room = SIZE_MAX;  // bytes taken before would-block
    int send_error = 0;
    std::string sent;
    std::vector<uint32_t> send_calls;
    std::vector<uint32_t> recv_calls;
    platform::MessageLoop* loop = nullptr;
    platform::WindowId window = 0;
    uint32_t message = 0;
    std::vector<uint32_t> masks;
  };

  SocketHandle Open(int* error) override {
    *error = 0;
    SocketHandle h = next_++;
    socks_[h] = Sock{};
    socks_[h].connect_result = default_connect_result;
    return h;
  }
  int SetLingerReset(SocketHandle) override { return 0; }
  int SetBlocking(SocketHandle, bool) override { return 0; }
  int Connect(SocketHandle s, uint32_t ip, uint16_t port) override {
    socks_[s].connect_ip = ip;
    socks_[s].connect_port = port;
    return socks_[s].connect_result;
  }
  int64_t Send(SocketHandle s, const void* data, uint32_t length, int* error) override {
    Sock& k = socks_[s];
    k.send_calls.push_back(length);
    if (k.send_error) {
      *error = k.send_error;
      return -1;
    }
    if (k.send_room == 0) {
      *error = platform::kWsaWouldBlock;
      return -1;
    }
    size_t n = std::min<size_t>(length, k.send_room);
    if (k.send_room != SIZE_MAX) k.send_room -= n;
    k.sent.append(static_cast<const char*>(data), n);
    *error = 0;
    return static_cast<int64_t>(n);
  }
  int64_t Receive(SocketHandle s, void* buffer, uint32_t capacity, int* error) override {
    Sock& k = socks_[s];
    k.recv_calls.push_back(capacity);
    *error = 0;
    if (k.inbox.empty()) {
      if (k.peer_closed) return 0;
      *error = platform::kWsaWouldBlock;
      return -1;
    }
    size_t n = std::min<size_t>(capacity, k.inbox.size());
    std::memcpy(buffer, k.inbox.data(), n);
    k.inbox.erase(0, n);
    return static_cast<int64_t>(n);
  }
  int Close(SocketHandle s) override {
    socks_[s].open = false;
    ++closed;
    return 0;
  }
  int AsyncSelect(SocketHandle s, platform::MessageLoop* loop, platform::WindowId window, uint32_t message,
                  uint32_t mask) override {
    Sock& k = socks_[s];
    k.masks.push_back(mask);
    if (mask == 0) {
      loop->RemoveMessages([&](const platform::Message& m) {
        return m.window == window && m.message == message && m.wParam == static_cast<uintptr_t>(s);
      });
      k.window = 0;
      return 0;
    }
    k.loop = loop;
    k.window = window;
    k.message = message;
    // Selecting again re-posts what holds now: the tests rely on it for the period re-arm.
    if (mask == kSelectRearm && !k.inbox.empty()) Post(s, platform::kFdRead, 0);
    return 0;
  }

  void Post(SocketHandle s, uint32_t event, int error) {
    Sock& k = socks_[s];
    platform::PostMessage(k.window, k.message, static_cast<uintptr_t>(s), platform::MakeSelectLParam(event, error));
  }
  Sock& sock(SocketHandle s) { return socks_[s]; }

  int default_connect_result = platform::kWsaWouldBlock;
  int closed = 0;

 private:
  SocketHandle next_ = 100;
  std::map<SocketHandle, Sock> socks_;
};

constexpr cpAddress kPeer{0x0A00000A, 8080};  // 10.0.0.10 as written to the wire, port 8080

class ConnectionTest : public ReactorFixture {
 protected:
  ConnectionTest() { nwCHostResolveCache::ClearForTesting(); }
  ~ConnectionTest() override {
    nwCHostResolveCache::SetResolverForTesting(nullptr);
    nwCHostResolveCache::ClearForTesting();
  }

  // Open, layers (first = top), host and address; connected unless told otherwise.
  tvSmartPtr Make(uint32_t flags, uint32_t action, std::vector<tvClassId> layers, bool connect = true,
                  uint32_t connect_timeout = 5, uint32_t idle_timeout = 60) {
    tvSmartPtr c = NewConnection();
    auto* q = c.As<tvIQoSContext>();
    EXPECT_EQ(q->Open(action, flags, nullptr), CP_OK);
    q->SetOption(kQoSOptionConnectTimeout, &connect_timeout);
    q->SetOption(kQoSOptionIdleTimeout, &idle_timeout);
    for (tvClassId id : layers) q->AddLayer(id, 1);
    q->SetHostName("files.example");
    q->SetRemoteAddress(kPeer);
    if (connect) {
      EXPECT_EQ(q->Connect(kPeer), CP_OK);
      Fire(c, platform::kFdConnect, 0);
      Fire(c, platform::kFdWrite, 0);
    }
    return c;
  }
  // A connected plain download's connection (receiving within an allowance) with layer A, past
  // its first period end, so that `limit` bytes may be read in this period.
  tvSmartPtr MakeReceivingPastTheFirstPeriod(uint32_t limit) {
    tvSmartPtr c = Make(5, kQoSActionOwnReceiveOnly, {kLayerA});
    c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionReceive, &limit);
    RunPeriods(1);
    return c;
  }
  SocketHandle Sock(const tvSmartPtr& c) { return Ctx(c)->socket_record()->socket; }
  FakeSocketApi::Sock& Peer(const tvSmartPtr& c) { return api_.sock(Sock(c)); }
  void Fire(const tvSmartPtr& c, uint32_t event, int error) {
    api_.Post(Sock(c), event, error);
    loop_.RunUntilIdle();
  }
  // The resolution cache holds the peer's address first, then a second one.
  void ResolveTwoAddresses() {
    nwCHostResolveCache::SetResolverForTesting([](const char*, std::vector<uint32_t>* out) {
      out->assign({kPeer.ip, 0x0B00000A});
      return CP_OK;
    });
    uint32_t first = 0;
    ASSERT_TRUE(nwCHostResolveCache::Resolve("files.example", kPeer.port, &first));
    ASSERT_EQ(first, kPeer.ip);
  }
  uint32_t FirstAddress() {
    uint32_t a = 0;
    nwCHostResolveCache::Resolve("files.example", kPeer.port, &a);
    return a;
  }

  FakeSocketApi api_;
  platform::ScopedSocketApi scoped_api_{api_};
};

// --- manager slots ---

TEST_F(ConnectionTest, SlotsAreHandedOutRoundRobinAndTheSixtyFifthIsRefused) {
  std::vector<tvSmartPtr> all;
  for (int i = 0; i < cpCQoS::kMaxSlots; ++i) {
    all.push_back(Make(5, kQoSActionHigh, {}, false));
    EXPECT_EQ(Ctx(all.back())->socket_record()->slot, i);
  }
  tvSmartPtr extra = NewConnection();
  EXPECT_EQ(extra.As<tvIQoSContext>()->Open(kQoSActionHigh, 5, nullptr), CP_FAIL);
  EXPECT_EQ(State(extra), kQoSStateOpening);
  EXPECT_EQ(api_.closed, 1);  // the refused socket is not left open
  for (int i = 0; i < cpCQoS::kMaxSlots; ++i) EXPECT_EQ(qos_->connection_in_slot(i), Ctx(all[i]));

  all[5].As<tvIQoSContext>()->Close();
  EXPECT_EQ(qos_->connection_in_slot(5), nullptr);
  tvSmartPtr again = Make(5, kQoSActionHigh, {}, false);
  EXPECT_EQ(Ctx(again)->socket_record()->slot, 5);
  for (auto& c : all) c.As<tvIQoSContext>()->Close();
  again.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, ClosingDoesNotMoveTheNextSlotBack) {
  tvSmartPtr a = Make(5, kQoSActionHigh, {}, false);
  tvSmartPtr b = Make(5, kQoSActionHigh, {}, false);
  EXPECT_EQ(qos_->next_slot(), 2);
  a.As<tvIQoSContext>()->Close();
  EXPECT_EQ(qos_->next_slot(), 2);
  tvSmartPtr c = Make(5, kQoSActionHigh, {}, false);
  EXPECT_EQ(Ctx(c)->socket_record()->slot, 2);
}

TEST_F(ConnectionTest, OpenRefusesUnknownActionAndSecondOpen) {
  tvSmartPtr c = NewConnection();
  auto* q = c.As<tvIQoSContext>();
  EXPECT_EQ(q->Open(3, 5, nullptr), CP_FAIL);
  EXPECT_EQ(State(c), kQoSStateNew);
  EXPECT_EQ(q->Open(kQoSActionHigh, 5, nullptr), CP_OK);
  EXPECT_EQ(State(c), kQoSStateSocketReady);
  EXPECT_EQ(q->Open(kQoSActionHigh, 5, nullptr), CP_FAIL);
  EXPECT_EQ(q->SetAction(9), CP_FAIL);
  EXPECT_EQ(q->SetActionParam(0, nullptr), CP_FAIL);  // no action left
  uint32_t v = 1;
  EXPECT_EQ(q->SetOption(2, &v), CP_FAIL);
  q->Close();
}

// --- connect ---

TEST_F(ConnectionTest, ConnectedGoesUpFromTheLowestLayerAndStopsAtFalse) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA, kLayerB, kLayerC}, false);
  RecordingLayer::Find(kLayerB)->connected_result = false;
  c.As<tvIQoSContext>()->Connect(kPeer);
  EXPECT_EQ(State(c), kQoSStateConnecting);
  EXPECT_EQ(Peer(c).connect_ip, kPeer.ip);
  Fire(c, platform::kFdConnect, 0);
  EXPECT_EQ(RecordingLayer::Log(), (std::vector<std::string>{"C:connected", "B:connected"}));
  EXPECT_EQ(State(c), kQoSStateConnected);
  Fire(c, platform::kFdConnect, 0);  // a second report changes nothing
  EXPECT_EQ(RecordingLayer::Log().size(), 2u);
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, ConnectTimeoutIsDeliveredLaterMarksTheAddressBadAndCloses) {
  ResolveTwoAddresses();
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA}, false, /*connect_timeout=*/2);
  c.As<tvIQoSContext>()->Connect(kPeer);
  Run(1900);
  EXPECT_EQ(State(c), kQoSStateConnecting);
  // Step to the timer's firing without pumping what it posts: the layers hear of it only from
  // the later message.
  clock_.Advance(100);
  cpCTimerManager::Instance()->Tick();
  EXPECT_EQ(State(c), kQoSStateConnectFailed);
  EXPECT_TRUE(RecordingLayer::Find(kLayerA)->notifies.empty());
  EXPECT_EQ(Ctx(c)->deferred_count(), 1u);
  loop_.RunUntilIdle();
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->notifies, (std::vector<uint32_t>{1}));
  EXPECT_EQ(State(c), kQoSStateClosed);
  EXPECT_EQ(api_.closed, 1);
  EXPECT_EQ(FirstAddress(), 0x0B00000Au);
}

struct RefusedCase {
  const char* name;
  int error;
  uint32_t flags;
  uint32_t state;
  std::vector<std::string> log;
};

TEST_F(ConnectionTest, ConnectOutcomesByErrorAndFlag) {
  const RefusedCase cases[] = {
      {"refused, flag 1", platform::kWsaConnRefused, 5, kQoSStateClosed, {"A:notify1", "A:close"}},
      {"refused, no flag 1", platform::kWsaConnRefused, 4, kQoSStateConnectFailed, {}},
      {"unreachable", platform::kWsaHostUnreachable, 5, kQoSStateClosed, {"A:unreachable", "A:notify1", "A:close"}},
      {"other error waits for the time-out", platform::kWsaTimedOut, 5, kQoSStateConnecting, {}},
  };
  for (const RefusedCase& k : cases) {
    RecordingLayer::Log().clear();
    tvSmartPtr c = Make(k.flags, kQoSActionHigh, {kLayerA}, false);
    c.As<tvIQoSContext>()->Connect(kPeer);
    Fire(c, platform::kFdConnect, k.error);
    EXPECT_EQ(State(c), k.state) << k.name;
    EXPECT_EQ(RecordingLayer::Log(), k.log) << k.name;
    c.As<tvIQoSContext>()->Close();
  }
}

TEST_F(ConnectionTest, ImmediateConnectFailureQueuesACloseRequest) {
  api_.default_connect_result = platform::kWsaAddrNotAvail;
  tvSmartPtr c = Make(5 | kQoSEventCloseRequest, kQoSActionHigh, {kLayerA}, false);
  c.As<tvIQoSContext>()->Connect(cpAddress{0, 80});
  EXPECT_EQ(State(c), kQoSStateConnectFailed);
  loop_.RunUntilIdle();
  EXPECT_EQ(RecordingLayer::Log(), (std::vector<std::string>{"A:notify32", "A:close"}));
  EXPECT_EQ(State(c), kQoSStateClosed);
}

// --- idle time-out ---

TEST_F(ConnectionTest, IdleTimeoutComesOnceAtTheFourthPeriodAfterTheLastReadAndKeepsTheConnection) {
  ResolveTwoAddresses();
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA}, true, 5, /*idle_timeout=*/3);
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  RunPeriods(2);
  Peer(c).inbox = "hi";
  Fire(c, platform::kFdRead, 0);  // resets the count
  EXPECT_EQ(Ctx(c)->idle_periods(), 0u);
  RunPeriods(3);
  EXPECT_TRUE(a->notifies.empty());
  RunPeriods(1);
  EXPECT_EQ(a->notifies, (std::vector<uint32_t>{4}));
  EXPECT_EQ(State(c), kQoSStateIdle);
  EXPECT_EQ(FirstAddress(), 0x0B00000Au);
  RunPeriods(5);
  EXPECT_EQ(a->notifies.size(), 1u);
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, ReadableBeforeConnectedDoesNotResetTheIdleCount) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA}, false, 30, 60);
  c.As<tvIQoSContext>()->Connect(kPeer);
  RunPeriods(2);
  Peer(c).inbox = "early";
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(Ctx(c)->idle_periods(), 2u);
  EXPECT_TRUE(Peer(c).recv_calls.empty());
  c.As<tvIQoSContext>()->Close();
}

// An answer that lands while no read notice can come for it (the last notice was taken without a
// receive) is reported at the next period end and read before the idle time-out can end the try;
// also when the thread was starved and the periods it missed come due together on the ticks after,
// and when that period end is the one that queues the idle time-out.
TEST_F(ConnectionTest, AnAnswerLandingWithoutANoticeIsReadAtThePeriodEndAndEndsNoTry) {
  constexpr uint32_t kIdleTimeoutPeriods = 3;
  struct Case {
    const char* name;
    uint32_t action;
    uint32_t starved_ms = 0;     // the thread ran nothing this long after the last read; 0: it kept up
    uint32_t quiet_periods = 0;  // period ends between the last read and the answer landing
  };
  const Case cases[] = {
      {.name = "unlimited, periods on time", .action = kQoSActionHigh},
      {.name = "within an allowance, periods on time", .action = kQoSActionOwnReceiveOnly},
      {.name = "unlimited, late ticks after a starved thread", .action = kQoSActionHigh, .starved_ms = 2500},
      {.name = "within an allowance, late ticks after a starved thread",
       .action = kQoSActionOwnReceiveOnly,
       .starved_ms = 2500},
      // The next period end is the one that queues the idle time-out: the waiting answer must be
      // read before the time-out is looked at.
      {.name = "within an allowance, in the last quiet period before the idle time-out",
       .action = kQoSActionOwnReceiveOnly,
       .quiet_periods = kIdleTimeoutPeriods},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tvSmartPtr c = Make(5, k.action, {kLayerA}, true, 3, kIdleTimeoutPeriods);
    RecordingLayer* a = RecordingLayer::Find(kLayerA);
    uint32_t limit = 1 << 20;
    c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionReceive, &limit);
    RunPeriods(1);  // past the first period end: the allowance is there
    Peer(c).inbox = "head,";
    Fire(c, platform::kFdRead, 0);
    ASSERT_EQ(a->received, "head,");
    RunPeriods(k.quiet_periods);
    ASSERT_TRUE(a->notifies.empty());
    Peer(c).inbox = "body";  // no notice follows
    clock_.Advance(k.starved_ms);
    RunPeriods(1);
    EXPECT_EQ(a->received, "head,body");
    EXPECT_TRUE(a->notifies.empty()) << "idle time-out with the answer waiting";
    EXPECT_EQ(State(c), kQoSStateIdle);
    // Silence from then on is idle time as before: the time-out comes, once.
    RunPeriods(5);
    EXPECT_EQ(a->notifies, (std::vector<uint32_t>{4}));
    c.As<tvIQoSContext>()->Close();
  }
}

// --- sending ---

TEST_F(ConnectionTest, DataPassedDownBeforeConnectGoesOutInOrderRightAfterOnConnected) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA, kLayerB}, false);
  RecordingLayer* top = RecordingLayer::Find(kLayerA);
  c.As<tvIQoSContext>()->Connect(kPeer);
  nwDataRef one{reinterpret_cast<const uint8_t*>("one,"), 4};
  nwDataRef two{reinterpret_cast<const uint8_t*>("two"), 3};
  top->PassDown(&one);
  top->PassDown(&two);
  EXPECT_EQ(Peer(c).sent, "");
  uint32_t queued = 0;
  c.As<tvIQoSContext>()->GetQueuedBytes(&queued);
  EXPECT_EQ(queued, 3u);  // the first entry is already the current buffer
  Fire(c, platform::kFdConnect, 0);
  EXPECT_EQ(Peer(c).sent, "one,two");
  EXPECT_EQ(RecordingLayer::Log(),
            (std::vector<std::string>{"B:send", "B:send", "B:connected", "A:connected"}));
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, SendQueueDrainsOnWritableAfterWouldBlock) {
  tvSmartPtr c = Make(5 | kQoSEventSendDrained, kQoSActionHigh, {kLayerA});
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  a->notifies.clear();
  std::string big(10000, 'x');
  Peer(c).send_room = 5000;
  c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>(big.data()), 10000);
  c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>("tail"), 4);
  EXPECT_EQ(Peer(c).sent.size(), 5000u);
  EXPECT_TRUE(a->notifies.empty());
  Peer(c).send_room = SIZE_MAX;
  Fire(c, platform::kFdWrite, 0);
  EXPECT_EQ(Peer(c).sent, big + "tail");
  EXPECT_EQ(a->notifies, (std::vector<uint32_t>{2}));
  EXPECT_EQ(State(c), kQoSStateIdle);
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, HighActionSendsInChunksOfAtMost4096) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {});
  std::string data(10000, 'q');
  c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>(data.data()), 10000);
  EXPECT_EQ(Peer(c).send_calls, (std::vector<uint32_t>{4096, 4096, 1808}));
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, FailedSendQueuesACloseRequest) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA});
  Peer(c).send_error = platform::kWsaConnReset;
  c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(State(c), kQoSStateIdle);
  loop_.RunUntilIdle();
  EXPECT_EQ(State(c), kQoSStateClosed);
}

// --- receiving ---

TEST_F(ConnectionTest, LowestLayerKeepsWhatItDoesNotConsumeAndBadCountsClose) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA});
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  a->consume = 0;
  Peer(c).inbox = "abc";
  Fire(c, platform::kFdRead, 0);
  a->consume = 2;
  Peer(c).inbox = "de";
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(a->receive_calls, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(Ctx(c)->receive_buffer().used, 3u);
  a->consume = RecordingLayer::kConsumeAll;
  Peer(c).inbox = "f";
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(a->received, "abcdef");
  EXPECT_EQ(Ctx(c)->receive_buffer().bytes, nullptr);  // freed once all is consumed

  for (int32_t bad : {-1, 100}) {
    tvSmartPtr d = Make(5, kQoSActionHigh, {kLayerB});
    RecordingLayer::Find(kLayerB)->consume = bad;
    Peer(d).inbox = "zz";
    Fire(d, platform::kFdRead, 0);
    EXPECT_EQ(State(d), kQoSStateClosed) << bad;
  }
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, HighActionReadsUpToOneMebibytePerPass) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA});
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  Peer(c).inbox.assign(3 << 20, 'm');
  Fire(c, platform::kFdRead, 0);
  ASSERT_EQ(a->receive_calls.size(), 1u);
  EXPECT_EQ(a->receive_calls[0], 1u << 20);
  Fire(c, platform::kFdRead, 0);
  Fire(c, platform::kFdRead, 0);
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(a->received.size(), 3u << 20);
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, HighActionReadsOnEveryNoticeWhileItsLayerHoldsAMebibyte) {
  // A layer that waits for a whole body keeps everything: each notice must still take bytes off
  // the socket, or no further notice comes and the body never completes.
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA});
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  a->consume = 0;
  const uint32_t waiting = (1u << 20) + 3000;
  Peer(c).inbox.assign(waiting, 'k');
  Fire(c, platform::kFdRead, 0);
  for (int notice = 0; notice < 3; ++notice) {
    const size_t calls_before = Peer(c).recv_calls.size();
    Fire(c, platform::kFdRead, 0);
    EXPECT_GT(Peer(c).recv_calls.size(), calls_before) << "notice " << notice;
  }
  EXPECT_EQ(a->receive_calls, (std::vector<uint32_t>{1u << 20, (1u << 20) + 1024, (1u << 20) + 2048, waiting}));
  EXPECT_EQ(Ctx(c)->receive_buffer().used, waiting);
  EXPECT_TRUE(Peer(c).inbox.empty());
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, ReceiveAllowanceIsRefilledEachPeriodAndTheRearmResumesReading) {
  tvSmartPtr c = Make(5, kQoSActionOwnReceiveOnly, {kLayerA});
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  uint32_t limit = 10240;
  c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionReceive, &limit);
  Peer(c).inbox.assign(25000, 'r');
  Fire(c, platform::kFdRead, 0);
  EXPECT_TRUE(a->received.empty());  // nothing before the first period end
  EXPECT_TRUE(Peer(c).recv_calls.empty());
  RunPeriods(1);  // refill, re-arm: the re-selected socket reports the waiting data
  EXPECT_EQ(a->received.size(), 10240u);
  EXPECT_EQ(Peer(c).masks.back(), kSelectRearm);
  RunPeriods(1);
  EXPECT_EQ(a->received.size(), 20480u);
  RunPeriods(1);
  EXPECT_EQ(a->received.size(), 25000u);
  auto* own = static_cast<cpCQoSOwnContextAction*>(Ctx(c)->action());
  EXPECT_EQ(own->receive_allowance(), 10240u - 4520u);  // unused grants went back
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, AConnectionBlockedBothWaysResumesBothAfterThePeriod) {
  tvSmartPtr c = Make(5, kQoSActionOwn, {kLayerA});
  uint32_t limit = 1000;
  c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionReceive, &limit);
  c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionSend, &limit);
  std::string data(1500, 's');
  c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>(data.data()), 1500);
  Peer(c).inbox = "in";
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(Peer(c).sent.size(), 0u);  // both directions blocked: no allowance yet
  RunPeriods(1);
  Fire(c, platform::kFdWrite, 0);
  EXPECT_EQ(Peer(c).sent.size(), 1000u);
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->received, "in");
  RunPeriods(1);
  Fire(c, platform::kFdWrite, 0);
  EXPECT_EQ(Peer(c).sent.size(), 1500u);
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, AllowanceSendPassGivesItsGrantBackOnlyWhenNothingWentOut) {
  struct Case {
    const char* what;
    size_t room;  // bytes the socket takes before it would block
    uint32_t allowance_after;
    size_t sent;
  } cases[] = {
      {"socket full", 0, 4096, 0},
      {"part of the grant sent", 1000, 0, 1000},
      {"whole grant sent", SIZE_MAX, 0, 4096},
  };
  for (const Case& k : cases) {
    tvSmartPtr c = Make(5, kQoSActionOwn, {});
    uint32_t limit = 4096;
    c.As<tvIQoSContext>()->SetActionParam(kQoSDirectionSend, &limit);
    RunPeriods(1);
    Peer(c).send_room = k.room;
    std::string data(4096, 'g');
    c.As<tvIQoSContext>()->SendBytes(reinterpret_cast<const uint8_t*>(data.data()), 4096);
    auto* own = static_cast<cpCQoSOwnContextAction*>(Ctx(c)->action());
    EXPECT_EQ(own->send_allowance(), k.allowance_after) << k.what;
    EXPECT_EQ(Peer(c).sent.size(), k.sent) << k.what;
    c.As<tvIQoSContext>()->Close();
  }
}

// Freed receive blocks serve the later passes: every byte still arrives, in order, each pass
// delivered whole and once, whether it is smaller or larger than the passes before it.
TEST_F(ConnectionTest, ReadPassesOfChangingSizesDeliverEveryByteWhole) {
  tvSmartPtr c = MakeReceivingPastTheFirstPeriod(64u << 20);
  RecordingLayer* a = RecordingLayer::Find(kLayerA);
  struct Pass {
    const char* name;
    uint32_t bytes;
    int32_t consume;  // what the layer takes of the whole buffer
    uint32_t delivered;  // the size of the buffer it is handed
  } passes[] = {
      {"first, small", 3000, RecordingLayer::kConsumeAll, 3000},
      {"larger", 300000, RecordingLayer::kConsumeAll, 300000},
      {"smaller", 1500, RecordingLayer::kConsumeAll, 1500},
      {"kept by the layer", 5000, 0, 5000},
      {"appended to what was kept", 70000, RecordingLayer::kConsumeAll, 75000},
      {"larger than any before", 600000, RecordingLayer::kConsumeAll, 600000},
      {"one byte", 1, RecordingLayer::kConsumeAll, 1},
  };
  std::string sent;
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.name);
    std::string data(p.bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(((sent.size() + i) * 2654435761u) >> 24);
    sent += data;
    a->consume = p.consume;
    Peer(c).inbox = data;
    const size_t calls = a->receive_calls.size();
    Fire(c, platform::kFdRead, 0);
    ASSERT_EQ(a->receive_calls.size(), calls + 1);
    EXPECT_EQ(a->receive_calls.back(), p.delivered);
    const cpReceiveBuffer& buffer = Ctx(c)->receive_buffer();
    if (p.consume == RecordingLayer::kConsumeAll) {
      EXPECT_EQ(buffer.bytes, nullptr);  // freed once all is consumed
      EXPECT_EQ(buffer.capacity, 0u);
    } else {
      EXPECT_EQ(buffer.used, p.delivered);
      EXPECT_GE(buffer.capacity, buffer.used);
      EXPECT_EQ(buffer.capacity & (buffer.capacity - 1), 0u);  // grown by doubling
    }
  }
  EXPECT_TRUE(a->received == sent);
  c.As<tvIQoSContext>()->Close();
}

// A closed connection reads no more: the blocks kept for its later passes go at the close, not
// when the last holder lets go of it (a session hands it to the collector, which releases it
// seconds later, while the next connection builds blocks of its own). A buffer the layers still
// hold stays with the connection until it goes.
TEST_F(ConnectionTest, ClosingGivesBackTheBlocksKeptForLaterPasses) {
  struct Row {
    const char* name;
    int32_t consume;
    bool close_inside;  // the layer closes inside its receive, as a session whose file is done
    bool buffer_held;
  } rows[] = {
      {"all consumed", RecordingLayer::kConsumeAll, false, false},
      {"part kept by the layer", 0, false, true},
      {"closed by the layer inside its receive", RecordingLayer::kConsumeAll, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tvSmartPtr c = MakeReceivingPastTheFirstPeriod(64u << 20);
    RecordingLayer* a = RecordingLayer::Find(kLayerA);
    a->consume = row.consume;
    if (row.close_inside) a->on_receive = [&] { c.As<tvIQoSContext>()->Close(); };
    Peer(c).inbox = std::string(300000, 'z');
    Fire(c, platform::kFdRead, 0);
    ASSERT_EQ(a->receive_calls.size(), 1u);
    a->on_receive = nullptr;
    if (!row.close_inside) {
      ASSERT_GT(Ctx(c)->kept_receive_bytes(), 0u);
      c.As<tvIQoSContext>()->Close();
    }
    const cpReceiveBuffer& buffer = Ctx(c)->receive_buffer();
    EXPECT_EQ(buffer.bytes != nullptr, row.buffer_held);
    EXPECT_EQ(Ctx(c)->kept_receive_bytes(), row.buffer_held ? buffer.capacity : 0u);
  }
}

// A reader that fell behind pays for its memory once: a pass like an earlier one, in the same
// period or a few periods later, is served wholly by the blocks kept from before, every rung of
// its doubling included, and asks the system for nothing.
TEST_F(ConnectionTest, RepeatedPassesTakeNoFreshMemory) {
  struct Row {
    const char* name;
    uint32_t periods_between;
  } rows[] = {
      {"in the same period", 0},
      {"a period apart", 1},
      {"a few quiet periods apart", cpReceiveBlocks::kQuietPeriods - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tvSmartPtr c = MakeReceivingPastTheFirstPeriod(64u << 20);
    RecordingLayer* a = RecordingLayer::Find(kLayerA);
    Peer(c).inbox = std::string(300000, 'x');
    Fire(c, platform::kFdRead, 0);
    const uint64_t allocations = Ctx(c)->receive_block_allocations();
    ASSERT_GT(allocations, 0u);
    for (uint32_t bytes : {300000u, 300000u, 3000u}) {
      RunPeriods(row.periods_between);
      Peer(c).inbox = std::string(bytes, 'y');
      Fire(c, platform::kFdRead, 0);
      EXPECT_EQ(a->receive_calls.back(), bytes);
      EXPECT_EQ(Ctx(c)->receive_block_allocations(), allocations) << bytes << " bytes";
    }
    c.As<tvIQoSContext>()->Close();
  }
}

// The period step bounds what an idle connection holds: the blocks stay through a few quiet
// periods, for the next pass, and then go, though the connection stays open.
TEST_F(ConnectionTest, AnIdleConnectionGivesBackItsReceiveBlocksAfterAFewQuietPeriods) {
  tvSmartPtr c = MakeReceivingPastTheFirstPeriod(64u << 20);
  Peer(c).inbox = std::string(300000, 'x');
  Fire(c, platform::kFdRead, 0);
  const uint64_t kept = Ctx(c)->kept_receive_bytes();
  ASSERT_GE(kept, 512u * 1024);
  RunPeriods(cpReceiveBlocks::kQuietPeriods - 1);
  EXPECT_EQ(Ctx(c)->kept_receive_bytes(), kept);
  RunPeriods(1);
  EXPECT_EQ(Ctx(c)->kept_receive_bytes(), 0u);
  EXPECT_EQ(State(c), kQoSStateIdle);
  c.As<tvIQoSContext>()->Close();
}

// After one large pass the connection goes on with small ones: once the large pass is a few
// periods behind, only what the small passes use is kept.
TEST_F(ConnectionTest, KeptBlocksShrinkToWhatTheLastFewPeriodsUsed) {
  tvSmartPtr c = MakeReceivingPastTheFirstPeriod(64u << 20);
  Peer(c).inbox = std::string(1000000, 'x');
  Fire(c, platform::kFdRead, 0);
  ASSERT_GE(Ctx(c)->kept_receive_bytes(), 1u << 20);
  for (uint32_t period = 0; period <= cpReceiveBlocks::kQuietPeriods; ++period) {
    Peer(c).inbox = std::string(3000, 'y');
    Fire(c, platform::kFdRead, 0);
    RunPeriods(1);
  }
  EXPECT_LE(Ctx(c)->kept_receive_bytes(), 16u * 1024);
  EXPECT_GT(Ctx(c)->kept_receive_bytes(), 0u);
  c.As<tvIQoSContext>()->Close();
}

// One read pass as the actions make it: each doubling takes the next block while the buffer still
// holds the one before, then gives that one back.
std::vector<uint8_t*> Ladder(cpReceiveBlocks* blocks, uint32_t top) {
  std::vector<uint8_t*> rungs;
  uint8_t* held = nullptr;
  for (uint32_t capacity = cpCQoSContextAction::kReadBlock; capacity <= top; capacity *= 2) {
    uint8_t* next = blocks->Take(capacity);
    std::memset(next, 7, capacity);
    blocks->Give(held);
    held = next;
    rungs.push_back(next);
  }
  blocks->Give(held);
  return rungs;
}

TEST(ReceiveBlocksTest, TheLadderAlternatesBetweenTwoKeptRegions) {
  cpReceiveBlocks blocks;
  const std::vector<uint8_t*> first = Ladder(&blocks, 1u << 20);
  const uint64_t allocations = blocks.allocations();
  EXPECT_EQ(blocks.kept_bytes(), (1u << 20) + (1u << 19));
  for (uint32_t top : {1u << 20, 1u << 12, 1u << 20}) {
    SCOPED_TRACE(top);
    const std::vector<uint8_t*> again = Ladder(&blocks, top);
    EXPECT_EQ(blocks.allocations(), allocations);
    for (size_t i = 1; i < again.size(); ++i) {
      EXPECT_NE(again[i], again[i - 1]);
      if (i >= 2) {
        EXPECT_EQ(again[i], again[i - 2]);
      }
    }
    if (again.size() == first.size()) {
      EXPECT_EQ(again.back(), first.back());
    }
  }
  EXPECT_EQ(blocks.kept_bytes(), (1u << 20) + (1u << 19));
}

TEST(ReceiveBlocksTest, ABlockTakenBesideTheLadderComesFromTheHeapAndGoesBack) {
  cpReceiveBlocks blocks;
  uint8_t* held = blocks.Take(4096);
  const uint64_t allocations = blocks.allocations();
  uint8_t* beside = blocks.Take(4096);  // its region holds the buffer already
  EXPECT_NE(beside, held);
  EXPECT_EQ(blocks.allocations(), allocations + 1);
  std::memset(beside, 3, 4096);
  blocks.Give(beside);
  EXPECT_EQ(blocks.kept_bytes(), 4096u);
  blocks.Give(held);
  blocks.Give(nullptr);
  EXPECT_EQ(blocks.Take(4096), held);
  blocks.Give(held);
}

TEST(ReceiveBlocksTest, RegionsKeepWhatTheLastFewPeriodsAskedFor) {
  cpReceiveBlocks blocks;
  blocks.Give(blocks.Take(1u << 20));
  for (uint32_t i = 1; i < cpReceiveBlocks::kQuietPeriods; ++i) blocks.EndPeriod();
  EXPECT_EQ(blocks.kept_bytes(), 1u << 20);
  // Only small requests since: the region shrinks to them once the large one is kQuietPeriods old.
  blocks.Give(blocks.Take(4096));
  blocks.EndPeriod();
  EXPECT_EQ(blocks.kept_bytes(), 4096u);
  // A buffer held across periods keeps its block, and counts as asked for when given back.
  uint8_t* held = blocks.Take(4096);
  for (uint32_t i = 0; i <= cpReceiveBlocks::kQuietPeriods; ++i) blocks.EndPeriod();
  EXPECT_EQ(blocks.kept_bytes(), 4096u);
  blocks.Give(held);
  for (uint32_t i = 1; i < cpReceiveBlocks::kQuietPeriods; ++i) blocks.EndPeriod();
  EXPECT_EQ(blocks.kept_bytes(), 4096u);
  blocks.EndPeriod();
  EXPECT_EQ(blocks.kept_bytes(), 0u);
}

// Kept blocks stay allocated, so without poisoning a late touch of a freed receive buffer would
// go unnoticed by the sanitizer.
TEST(ReceiveBlocksTest, ATouchOfAKeptBlockIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  struct Row {
    const char* name;
    bool given_back;
    uint32_t offset;
  } rows[] = {
      {"a block given back", true, 0},
      {"the last byte of a block given back", true, 1023},
      {"a lent block past what was asked for", false, 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cpReceiveBlocks blocks;
    uint8_t* bytes = blocks.Take(1024);
    bytes[0] = 1;
    if (row.given_back) blocks.Give(bytes);
    EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(bytes + row.offset) = 2, "AddressSanitizer");
    if (!row.given_back) blocks.Give(bytes);
  }
#else
  GTEST_SKIP() << "only AddressSanitizer builds can see poisoned memory";
#endif
}

TEST(ContextActionTest, OwnAllowanceGrantsReturnsAndLimitsByDirection) {
  cpCQoSOwnReceiveOnlyContextAction action;
  uint32_t limit = 10240;
  action.SetLimit(kQoSDirectionReceive, &limit);
  uint32_t other = 5;
  action.SetLimit(2, &other);
  EXPECT_EQ(action.AcquireReceive(1024), 0u);  // the allowance follows at the period end
  action.EndPeriod();
  EXPECT_EQ(action.AcquireReceive(1024), 1024u);
  action.ReturnReceive(724);
  EXPECT_EQ(action.receive_allowance(), 10240u - 300u);
  EXPECT_EQ(action.AcquireReceive(20000), 9940u);
  EXPECT_EQ(action.AcquireSend(123456), 123456u);  // receive-only: sending is not limited
  EXPECT_EQ(action.send_allowance(), 0u);
  EXPECT_EQ(action.GetType(), kQoSActionOwnReceiveOnly);
  EXPECT_EQ(CreateQoSContextAction(2), nullptr);
}

// --- closing, deferred events, lifetimes ---

TEST_F(ConnectionTest, RequestCloseThenCloseClosesOnce) {
  tvSmartPtr c = Make(5 | kQoSEventCloseRequest, kQoSActionHigh, {kLayerA});
  c.As<tvIQoSContext>()->RequestClose();
  c.As<tvIQoSContext>()->Close();
  loop_.RunUntilIdle();
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->closes, 1);
  EXPECT_TRUE(RecordingLayer::Find(kLayerA)->notifies.empty());
}

TEST_F(ConnectionTest, PeerCloseClosesEvenWhenTheSlotHoldsTheLastReference) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerA});
  SocketHandle s = Sock(c);
  c = nullptr;  // only the manager's slot holds it now
  EXPECT_EQ(RecordingLayer::Destroyed(), 0);
  api_.Post(s, platform::kFdClose, 0);
  loop_.RunUntilIdle();
  EXPECT_EQ(RecordingLayer::Log().back(), "A:close");
  EXPECT_EQ(RecordingLayer::Destroyed(), 1);
  EXPECT_FALSE(api_.sock(s).open);
}

TEST_F(ConnectionTest, ReleasedThroughTheCollectorOnALaterSweep) {
  tvSmartPtr holder = Make(5, kQoSActionHigh, {kLayerA}, false, 1);
  holder.As<tvIQoSContext>()->Connect(kPeer);
  // A session's way of dropping its connection from inside the connection's own callback.
  RecordingLayer::Find(kLayerA)->on_notify = [&](uint32_t) {
    tvCGarbageCollector::Instance()->Put(holder);
    holder = nullptr;
  };
  Run(1100);
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(RecordingLayer::Destroyed(), 0);
  Run(7000);
  EXPECT_EQ(RecordingLayer::Destroyed(), 1);
}

TEST_F(ConnectionTest, QueuedMessagesOfAReusedSlotDoNotReachItsNewConnection) {
  std::vector<tvSmartPtr> all;
  for (int i = 0; i < cpCQoS::kMaxSlots; ++i) all.push_back(Make(5 | kQoSEventCloseRequest, kQoSActionHigh, {}, false));
  tvSmartPtr old = all[7];
  SocketHandle old_socket = Sock(old);
  old.As<tvIQoSContext>()->RequestClose();  // message 1033 for slot 7 waits in the queue
  api_.Post(old_socket, platform::kFdClose, 0);
  old.As<tvIQoSContext>()->Close();
  tvSmartPtr fresh = Make(5 | kQoSEventCloseRequest, kQoSActionHigh, {kLayerA}, false);
  ASSERT_EQ(Ctx(fresh)->socket_record()->slot, 7);
  // A notice naming the old socket that was already taken off the queue reaches the manager:
  qos_->OnSocketEvent(7, kSocketCodeClosed, 0, old_socket);
  loop_.RunUntilIdle();
  EXPECT_EQ(State(fresh), kQoSStateSocketReady);
  EXPECT_TRUE(RecordingLayer::Find(kLayerA)->notifies.empty());
  for (auto& c : all) c.As<tvIQoSContext>()->Close();
  fresh.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, ShutdownClosesEveryConnectionAndTheManagerCanStartAgain) {
  tvSmartPtr a = Make(5, kQoSActionHigh, {kLayerA});
  tvSmartPtr b = Make(5, kQoSActionHigh, {kLayerB}, false);
  tvCGarbageCollector::DestroyInstance();
  qos_.reset();
  EXPECT_EQ(State(a), kQoSStateClosed);
  EXPECT_EQ(State(b), kQoSStateClosed);
  EXPECT_EQ(api_.closed, 2);
  EXPECT_EQ(cpLiveAsyncWindowCount(), 0);
  EXPECT_EQ(timers_->GetCount(), 0);  // no period or sweep timer left behind
  qos_ = std::make_unique<cpCQoS>(lock_);
  tvCGarbageCollector::CreateInstance();
  tvSmartPtr c = Make(5, kQoSActionHigh, {kLayerC});
  EXPECT_EQ(Ctx(c)->socket_record()->slot, 0);
  Peer(c).inbox = "again";
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(RecordingLayer::Find(kLayerC)->received, "again");
  c.As<tvIQoSContext>()->Close();
}

// --- layers and small operations ---

TEST_F(ConnectionTest, LayersStackByPositionAndAreFoundById) {
  tvSmartPtr c = NewConnection();
  auto* q = c.As<tvIQoSContext>();
  EXPECT_EQ(q->GetTopLayer(), nullptr);
  void* out = nullptr;
  EXPECT_EQ(q->QueryInterface(IID_nwIQoSNetStack, &out), TV_E_NOINTERFACE);
  q->AddLayer(kLayerA, 0);
  q->AddLayer(kLayerB, 0);
  q->AddLayer(kLayerC, 1);
  EXPECT_EQ(q->AddLayer(0x7777, 0), CP_FAIL);
  EXPECT_EQ(Ctx(c)->layer_count(), 3);
  EXPECT_EQ(q->GetTopLayer(), static_cast<tvIUnknown*>(RecordingLayer::Find(kLayerB)));
  tvIUnknown* found = nullptr;
  EXPECT_EQ(q->GetLayer(kLayerC, &found), CP_OK);
  EXPECT_EQ(found, static_cast<tvIUnknown*>(RecordingLayer::Find(kLayerC)));
  EXPECT_EQ(q->GetLayer(kLayerC, nullptr), CP_OK);
  EXPECT_EQ(q->GetLayer(0x7777, &found), CP_FAIL);
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->GetContext(), q);
  // Order top to bottom: B, A, C; up and down move one step.
  const uint8_t bytes[] = {'u', 'p'};
  EXPECT_EQ(RecordingLayer::Find(kLayerC)->PassUp(bytes, 2), 2);
  EXPECT_EQ(RecordingLayer::Find(kLayerA)->received, "up");
  EXPECT_EQ(RecordingLayer::Find(kLayerB)->PassUp(bytes, 2), 0);
  RecordingLayer::Find(kLayerC)->NotifyConnectedAbove();
  EXPECT_EQ(RecordingLayer::Log().back(), "A:connected");
  EXPECT_EQ(q->QueryInterface(IID_nwIQoSNetStack, &out), NW_OK);
  EXPECT_EQ(out, static_cast<void*>(static_cast<nwIQoSNetStack*>(RecordingLayer::Find(kLayerB))));
}

TEST_F(ConnectionTest, HostNameIsCutAt255AndMarksNeedNameAndAddress) {
  tvSmartPtr c = NewConnection();
  auto* q = c.As<tvIQoSContext>();
  EXPECT_EQ(q->MarkAddressBad(), CP_FAIL);
  EXPECT_EQ(q->SetHostName(nullptr), CP_FAIL);
  std::string longest(300, 'h');
  EXPECT_EQ(q->SetHostName(longest.c_str()), CP_OK);
  const char* name = nullptr;
  q->GetHostName(&name);
  EXPECT_EQ(std::string(name), longest.substr(0, 255));
  EXPECT_EQ(q->GetHostName(nullptr), CP_FAIL);
  EXPECT_EQ(q->MarkAddressBad(), CP_FAIL);  // no remote address yet
  q->SetRemoteAddress(cpAddress{0x01020304, 0});
  EXPECT_EQ(q->MarkAddressGood(), CP_FAIL);
  q->SetRemoteAddress(kPeer);
  EXPECT_EQ(q->MarkAddressBad(), CP_OK);
  const cpAddress* kept = nullptr;
  q->GetRemoteAddress(&kept);
  EXPECT_EQ(kept->ip, kPeer.ip);
  EXPECT_EQ(kept->port, kPeer.port);
}

TEST_F(ConnectionTest, ConnectionWithoutLayersFeedsItsOwnFrameDispatcher) {
  tvSmartPtr c = Make(5, kQoSActionHigh, {});
  static std::vector<uint32_t> lengths;
  lengths.clear();
  auto handler = [](const uint8_t*, uint32_t length, void*) { lengths.push_back(length); };
  EXPECT_EQ(c.As<tvIQoSContext>()->RegisterHandler(0x100, 5, handler, nullptr), NW_OK);
  // category 0x100, message 5, six zero bytes, length 2 (an empty payload padded to 16 bytes)
  const char frame[16] = {0x00, 0x01, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0};
  Peer(c).inbox.assign(frame, 16);
  Peer(c).inbox.append(frame, 10);  // half of the next frame waits in the buffer
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{2}));
  EXPECT_EQ(Ctx(c)->receive_buffer().used, 10u);
  Peer(c).inbox.assign(frame + 10, 6);
  Fire(c, platform::kFdRead, 0);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{2, 2}));
  c.As<tvIQoSContext>()->Close();
}

TEST_F(ConnectionTest, RatesCountOnlyWithTheirFlags) {
  tvSmartPtr c = Make(5 | kQoSFlagCountReceive, kQoSActionHigh, {kLayerA});
  uint32_t rate = 0;
  EXPECT_EQ(c.As<tvIQoSContext>()->GetSendRate(&rate), CP_FAIL);
  Peer(c).inbox.assign(2000, 'x');
  Fire(c, platform::kFdRead, 0);
  Run(500);
  EXPECT_EQ(c.As<tvIQoSContext>()->GetReceiveRate(&rate), CP_OK);
  EXPECT_EQ(rate, 4000u);
  EXPECT_EQ(c.As<tvIQoSContext>()->GetReceiveRate(&rate), CP_OK);
  EXPECT_EQ(rate, 0u);
  c.As<tvIQoSContext>()->Close();
}

}  // namespace
}  // namespace conntest
