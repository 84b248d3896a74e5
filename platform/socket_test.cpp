#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_test_support.h"

namespace platform {
namespace {

constexpr uint32_t kMsg = WM_USER + 42;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Event {
  uintptr_t socket;
  uint32_t event;
  uint32_t error;
};

// A loop on the test thread, a window that records every select message, and a listening peer.
class SocketNotifyTest : public ::testing::Test {
 protected:
  SocketNotifyTest() {
    window_ = loop_.CreateWindow([this](const Message& m) {
      if (m.message == kMsg) {
        auto l = static_cast<uint32_t>(m.lParam);
        events_.push_back({m.wParam, l & 0xFFFF, l >> 16});
        if ((l & 0xFFFF) == kFdRead && on_read_) on_read_(static_cast<SocketHandle>(m.wParam));
      }
      return intptr_t{0};
    });
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 16);
  }
  ~SocketNotifyTest() override {
    for (int fd : peers_) close(fd);
    close(listener_);
  }

  SocketHandle NewSocket() {
    int error = 0;
    SocketHandle s = api_.Open(&error);
    EXPECT_NE(s, kInvalidSocket);
    EXPECT_EQ(api_.SetBlocking(s, false), 0);
    return s;
  }
  void Select(SocketHandle s, uint32_t mask) { ASSERT_EQ(api_.AsyncSelect(s, &loop_, window_, kMsg, mask), 0); }
  // The next connection to the listener, or -1 when none came within 5 s.
  int Accept() {
    pollfd p{listener_, POLLIN, 0};
    int peer = poll(&p, 1, 5000) > 0 ? accept(listener_, nullptr, nullptr) : -1;
    EXPECT_GE(peer, 0);
    if (peer >= 0) peers_.push_back(peer);
    return peer;
  }
  // Connects `s` to the listener and returns the accepted peer.
  int ConnectAndAccept(SocketHandle s) {
    int rc = api_.Connect(s, kLoopback, port_);
    EXPECT_TRUE(rc == 0 || rc == kWsaWouldBlock) << rc;
    int peer = Accept();
    PumpUntil([&] { return Count(kFdWrite) > 0; });
    return peer;
  }
  // Real sockets need the kernel to move: pump until the condition holds, bounded.
  bool PumpUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      loop_.RunUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until the kernel has bytes for `s` (or its close), so that the loop's next look sees them.
  static bool WaitReadable(SocketHandle s) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    return poll(&p, 1, 5000) > 0;
  }
  // Lets anything in flight arrive, then pumps what is there.
  void Settle() {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      loop_.RunUntilIdle();
    }
  }
  // The events so far as "event/error ", for failure messages.
  std::string Story() const {
    std::string out;
    for (const Event& e : events_) out += std::to_string(e.event) + "/" + std::to_string(e.error) + " ";
    return out;
  }
  size_t Count(uint32_t event) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.event == event;
    return n;
  }

  MessageLoop loop_;
  WindowId window_;
  SocketApi& api_ = SystemSocketApi();
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> peers_;
  std::vector<Event> events_;
  // Runs inside the dispatch of each read notice, as a read pass does.
  std::function<void(SocketHandle)> on_read_;
};

TEST_F(SocketNotifyTest, ConnectIsPostedThenWrite) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  ConnectAndAccept(s);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[0].event, kFdConnect);
  EXPECT_EQ(events_[0].error, 0u);
  EXPECT_EQ(events_[1].event, kFdWrite);
  EXPECT_EQ(events_[0].socket, static_cast<uintptr_t>(s));
  api_.Close(s);
}

TEST_F(SocketNotifyTest, RefusedConnectArrivesAsConnectEventEvenWhenReportedAtOnce) {
  close(listener_);  // nothing listens on the port any more
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  SocketHandle s = NewSocket();
  Select(s, 63);
  EXPECT_EQ(api_.Connect(s, kLoopback, port_), kWsaWouldBlock);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdConnect) > 0; }));
  EXPECT_EQ(events_[0].error, static_cast<uint32_t>(kWsaConnRefused));
  Settle();
  EXPECT_EQ(events_.size(), 1u);  // a failed socket stays out of the poll set
  api_.Close(s);
}

TEST_F(SocketNotifyTest, ZeroAddressIsRefusedAsAClosedPortIs) {
  // Selected before the connect: the refusal comes as a connect event; selected after it: the
  // call says so at once and the event follows the selection.
  for (bool selected_first : {true, false}) {
    SCOPED_TRACE(selected_first ? "selected first" : "selected after");
    events_.clear();
    SocketHandle s = NewSocket();
    if (selected_first) Select(s, 63);
    EXPECT_EQ(api_.Connect(s, 0, port_), selected_first ? kWsaWouldBlock : kWsaConnRefused);
    if (!selected_first) Select(s, 63);
    loop_.RunUntilIdle();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].event, kFdConnect);
    EXPECT_EQ(events_[0].error, static_cast<uint32_t>(kWsaConnRefused));
    Settle();
    EXPECT_EQ(events_.size(), 1u);  // never connected: nothing more is posted
    api_.Close(s);
  }
}

// What connect() answers at once: a refusal or an unreachable host is posted as a connect event,
// the way one that comes later is; any other failure is the call's own result, with nothing
// posted, so the caller ends the attempt at once instead of waiting for an event that no one
// would act on.
TEST_F(SocketNotifyTest, ConnectFailureReportedAtOnce) {
  struct Case {
    const char* name;
    int error;
    int result;
    int posted;  // the error of the connect event; -1 when none is posted
  } cases[] = {
      {"refused", ECONNREFUSED, kWsaWouldBlock, kWsaConnRefused},
      {"host unreachable", EHOSTUNREACH, kWsaWouldBlock, kWsaHostUnreachable},
      {"no local port left", EADDRNOTAVAIL, kWsaAddrNotAvail, -1},
      // A TCP connect is under way only with EINPROGRESS: EAGAIN leaves the socket unconnected.
      {"no resources for the route", EAGAIN, kWsaNoBuffers, -1},
      {"network unreachable", ENETUNREACH, kWsaNetUnreachable, -1},
      {"reset", ECONNRESET, kWsaConnReset, -1},
      {"timed out", ETIMEDOUT, kWsaTimedOut, -1},
      {"refused by a firewall rule", EPERM, kWsaOther, -1},
      {"not allowed", EACCES, kWsaOther, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    SocketHandle s = NewSocket();
    Select(s, 63);
    {
      ScopedConnectErrno scripted(c.error);
      EXPECT_EQ(api_.Connect(s, kLoopback, port_), c.result);
    }
    Settle();
    if (c.posted < 0) {
      EXPECT_TRUE(events_.empty()) << Story();
    } else {
      ASSERT_EQ(events_.size(), 1u) << Story();
      EXPECT_EQ(events_[0].event, kFdConnect);
      EXPECT_EQ(events_[0].error, static_cast<uint32_t>(c.posted));
    }
    api_.Close(s);
  }
}

TEST_F(SocketNotifyTest, UnconnectedSocketPostsNothingAndDoesNotSpin) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  Settle();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(loop_.RunUntilIdle(), 0u);
  api_.Close(s);
}

TEST_F(SocketNotifyTest, ReadIsPostedOnceUntilTheNextReceive) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  ASSERT_EQ(write(peer, "0123456789", 10), 10);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 1; }));
  ASSERT_EQ(write(peer, "abcdefghij", 10), 10);
  Settle();
  EXPECT_EQ(Count(kFdRead), 1u);
  char buf[5];
  int error = 0;
  EXPECT_EQ(api_.Receive(s, buf, sizeof buf, &error), 5);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 2; }));  // 15 bytes still wait
  Settle();
  EXPECT_EQ(Count(kFdRead), 2u);
  api_.Close(s);
}

// Receives made while the notice is dispatched, before the loop looks at the socket again, as a
// read pass makes them: every notice the rules promise still comes, and no more.
TEST_F(SocketNotifyTest, ReceivesInsideTheNoticeLoseNoNotice) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  std::string got;
  int error = 0;
  auto receive = [&](size_t at_most) {
    char buf[64];
    int64_t n = api_.Receive(s, buf, static_cast<uint32_t>(std::min(at_most, sizeof buf)), &error);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return n;
  };

  // A receive that leaves bytes behind: the next notice comes at once, until all are read.
  on_read_ = [&](SocketHandle) { receive(5); };
  ASSERT_EQ(write(peer, "0123456789abcdefghij", 20), 20);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 20; })) << Story();
  Settle();
  EXPECT_EQ(Count(kFdRead), 4u) << Story();

  // Passes that read until would-block: one notice per arrival, none while nothing arrives.
  int64_t last = 0;
  on_read_ = [&](SocketHandle) {
    while ((last = receive(64)) > 0) {
    }
  };
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("arrival " + std::to_string(round));
    ASSERT_EQ(write(peer, "klmno", 5), 5);
    ASSERT_TRUE(PumpUntil([&] { return got.size() == 20 + 5 * round; })) << Story();
    Settle();
    EXPECT_EQ(Count(kFdRead), 4u + round) << Story();
    EXPECT_EQ(last, -1);
    EXPECT_EQ(error, kWsaWouldBlock);
  }

  // The peer's close behind the last bytes: one close, once they are read.
  ASSERT_EQ(write(peer, "pqrst", 5), 5);
  shutdown(peer, SHUT_WR);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdClose) == 1; })) << Story();
  Settle();
  EXPECT_EQ(got, "0123456789abcdefghijklmnoklmnoklmnopqrst");
  EXPECT_EQ(Count(kFdClose), 1u) << Story();
  EXPECT_EQ(events_.back().event, kFdClose) << Story();
  on_read_ = nullptr;
  api_.Close(s);
}

TEST_F(SocketNotifyTest, ClosedIsPostedOnlyAfterAllDataIsRead) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  std::vector<char> data(3000, 'x');
  ASSERT_EQ(write(peer, data.data(), data.size()), 3000);
  shutdown(peer, SHUT_WR);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 1; }));
  Settle();
  EXPECT_EQ(Count(kFdClose), 0u);
  size_t total = 0;
  char buf[1024];
  int error = 0;
  while (Count(kFdClose) == 0) {
    size_t reads = Count(kFdRead);
    int64_t n = api_.Receive(s, buf, sizeof buf, &error);
    if (n > 0) total += static_cast<size_t>(n);
    ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) > reads || Count(kFdClose) > 0; }));
    if (Count(kFdClose) > 0) {
      EXPECT_EQ(total, 3000u);
    }
  }
  Settle();
  EXPECT_EQ(Count(kFdClose), 1u);
  EXPECT_EQ(events_.back().event, kFdClose);
  api_.Close(s);
}

TEST_F(SocketNotifyTest, SelectingAgainRepostsWhatHoldsNow) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 1; }));
  events_.clear();
  Select(s, 39);
  loop_.RunUntilIdle();
  EXPECT_EQ(Count(kFdRead), 1u);
  EXPECT_EQ(Count(kFdWrite), 1u);
  api_.Close(s);
}

TEST_F(SocketNotifyTest, WriteIsPostedAfterASendThatWouldBlock) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  events_.clear();
  std::vector<char> chunk(65536, 'y');
  int error = 0;
  while (api_.Send(s, chunk.data(), static_cast<uint32_t>(chunk.size()), &error) > 0) {
  }
  ASSERT_EQ(error, kWsaWouldBlock);
  Settle();
  EXPECT_EQ(Count(kFdWrite), 0u);
  std::vector<char> sink(1 << 20);
  ASSERT_TRUE(PumpUntil([&] {
    [[maybe_unused]] ssize_t n = recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
    return Count(kFdWrite) == 1;
  }));
  api_.Close(s);
}

TEST_F(SocketNotifyTest, StoppingNotificationsDropsQueuedMessages) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 1; }));
  events_.clear();
  Select(s, 39);  // queues read and write for what holds now, not yet dispatched
  Select(s, 0);
  Settle();
  EXPECT_TRUE(events_.empty());
  api_.Close(s);
}

TEST_F(SocketNotifyTest, ResetPeerGivesErrorsAndCloseButNoSignal) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  peers_.clear();
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdClose) == 1; }));
  int error = 0;
  char byte = 'z';
  for (int i = 0; i < 3; ++i) api_.Send(s, &byte, 1, &error);  // SIGPIPE would end the test here
  EXPECT_NE(error, 0);
  api_.Close(s);
}

// Windows completes the handshake and reports a reset that follows as a close carrying it; a
// connect event carrying the reset would leave the core waiting for its connect time-out.
TEST_F(SocketNotifyTest, ResetRightAfterAcceptIsAConnectThenACloseWithTheReset) {
  struct Case {
    const char* name;
    bool half_close_first;  // the peer's FIN comes before its reset
  } cases[] = {
      {.name = "reset at accept", .half_close_first = false},
      {.name = "half-closed, then reset", .half_close_first = true},
  };
  // The reset usually lands before the loop sees the connect, but not always: repeat.
  for (int round = 0; round < 20; ++round) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
      events_.clear();
      SocketHandle s = NewSocket();
      Select(s, 63);
      int rc = api_.Connect(s, kLoopback, port_);
      ASSERT_TRUE(rc == 0 || rc == kWsaWouldBlock) << rc;
      int peer = Accept();
      ASSERT_GE(peer, 0);
      if (k.half_close_first) shutdown(peer, SHUT_WR);
      linger l{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(peer);
      peers_.pop_back();
      // Ends with the close, or with a failed connect, after which nothing more comes.
      ASSERT_TRUE(PumpUntil([&] {
        return Count(kFdClose) > 0 || (Count(kFdConnect) > 0 && events_.front().error != 0);
      })) << Story();
      Settle();
      ASSERT_EQ(events_.size(), 3u) << Story();
      EXPECT_EQ(events_[0].event, kFdConnect) << Story();
      EXPECT_EQ(events_[0].error, 0u) << Story();
      EXPECT_EQ(events_[1].event, kFdWrite) << Story();
      EXPECT_EQ(events_[2].event, kFdClose) << Story();
      // After a FIN that lands alone, the close is the orderly one.
      EXPECT_TRUE(events_[2].error == static_cast<uint32_t>(kWsaConnReset) ||
                  (k.half_close_first && events_[2].error == 0))
          << Story();
      api_.Close(s);
    }
  }
}

TEST_F(SocketNotifyTest, SelectAndConnectFromAnotherThreadDeliverOnTheLoopThread) {
  SocketHandle s = NewSocket();
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id seen;
  WindowId w = loop_.CreateWindow([&](const Message& m) {
    if (m.message == kMsg) {
      seen = std::this_thread::get_id();
      events_.push_back({m.wParam, static_cast<uint32_t>(m.lParam) & 0xFFFF, 0});
    }
    return intptr_t{0};
  });
  std::thread other([&] {
    api_.AsyncSelect(s, &loop_, w, kMsg, 63);
    api_.Connect(s, kLoopback, port_);
  });
  other.join();
  peers_.push_back(accept(listener_, nullptr, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdWrite) > 0; }));
  EXPECT_EQ(seen, loop_thread);
  api_.Close(s);
}

// A select made on another thread posts the read notice, and the loop thread receives while that
// select is still under way: the receive comes after the notice, so the next arrival must still be
// posted. The seams hold the select right after its post until the receive has looked whether a
// notice is out.
TEST_F(SocketNotifyTest, ReceiveRightAfterANoticeFromASelectOnAnotherThreadLosesNoNotice) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  loop_.RunUntilIdle();
  // One receive per notice: a second one would look again, after the select may have gone on.
  size_t got = 0;
  on_read_ = [&](SocketHandle) {
    char buf[64];
    int error = 0;
    int64_t n = api_.Receive(s, buf, sizeof buf, &error);
    if (n > 0) got += static_cast<size_t>(n);
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool posted = false;
  bool looked = false;
  // Bounds only stop a test whose other thread never comes; they are no part of the check.
  auto wait_for = [&](const bool& flag) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return flag; });
  };
  auto set = [&](bool& flag) {
    {
      std::lock_guard hold(mutex);
      flag = true;
    }
    changed.notify_all();
  };
  ReadNoticeSeams seams;
  seams.after_read_posted = [&] {
    set(posted);
    wait_for(looked);
  };
  seams.after_receive_looked = [&] { set(looked); };
  ASSERT_EQ(write(peer, "x", 1), 1);
  ASSERT_TRUE(WaitReadable(s));
  {
    ScopedReadNoticeSeams hold(seams);
    std::thread selector([&] { api_.AsyncSelect(s, &loop_, window_, kMsg, 63); });
    const bool notice_posted = wait_for(posted);
    if (notice_posted) loop_.PumpOne();  // the notice and its receives, the select still held
    selector.join();
    ASSERT_TRUE(notice_posted);
  }
  loop_.RunUntilIdle();
  ASSERT_EQ(got, 1u) << Story();
  // The arrival after the select.
  ASSERT_EQ(write(peer, "y", 1), 1);
  ASSERT_TRUE(WaitReadable(s));
  loop_.RunUntilIdle();
  EXPECT_EQ(got, 2u) << "no notice for the arrival after the select: " << Story();
  on_read_ = nullptr;
  api_.Close(s);
}

// While a read notice is out and nothing receives (a reader waiting for its allowance), the bytes
// that wait must not wake the loop again and again: the poll set lets go of the socket, and the
// next receive takes it back.
TEST_F(SocketNotifyTest, WaitingBytesWakeTheLoopOnceWhileTheirNoticeIsOut) {
  SocketHandle s = NewSocket();
  Select(s, 63);
  int peer = ConnectAndAccept(s);
  ASSERT_EQ(write(peer, "0123456789", 10), 10);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 1; }));
  const uint64_t before = PollReportsForTesting(s);
  for (int wake = 0; wake < 20; ++wake) loop_.RunUntilIdle();
  EXPECT_LE(PollReportsForTesting(s) - before, 1u) << "the loop woke for bytes it cannot post";
  EXPECT_EQ(Count(kFdRead), 1u) << Story();
  char buf[4];
  int error = 0;
  EXPECT_EQ(api_.Receive(s, buf, sizeof buf, &error), 4);
  ASSERT_TRUE(PumpUntil([&] { return Count(kFdRead) == 2; })) << Story();
  api_.Close(s);
}

TEST(ResolveIPv4Test, DottedAndLocalNamesResolveUnknownDoesNot) {
  std::vector<uint32_t> out;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &out));
  EXPECT_EQ(out.front(), htonl(INADDR_LOOPBACK));
  out.clear();
  EXPECT_TRUE(ResolveIPv4("localhost", &out));
  out.clear();
  EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", &out));
  EXPECT_FALSE(ResolveIPv4("", &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace platform
