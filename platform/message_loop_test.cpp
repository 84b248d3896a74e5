/*
 * Drives one message loop on the test thread under a fake clock, so timer ticks come only when a
 * test advances the clock. Most tests post, pump with RunUntilIdle (which never blocks), then
 * check what window procedures, timer procedures or fd callbacks recorded. Other threads post,
 * write to sockets or send a quit, to show that work from any thread reaches the loop and that the
 * loop blocks and wakes as expected.
 */
#include "platform/message_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

class MessageLoopTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  // Declared after clock_, so the clock exists when the loop is built and is destroyed after it.
  MessageLoop loop_{&clock_};
};

TEST_F(MessageLoopTest, BindsToItsThreadOnly) {
  EXPECT_EQ(MessageLoop::Current(), &loop_);
  MessageLoop* seen = &loop_;
  // The loop is bound through a thread-local pointer, so a fresh thread sees none.
  std::thread([&] { seen = MessageLoop::Current(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST_F(MessageLoopTest, DispatchesPostedMessagesInOrderToTheirWindow) {
  std::vector<std::pair<WindowId, uint32_t>> got;
  WindowId a = loop_.CreateWindow([&](const Message& m) { got.push_back({m.window, m.message}); return 0; });
  WindowId b = loop_.CreateWindow([&](const Message& m) { got.push_back({m.window, m.message}); return 0; });
  ASSERT_NE(a, b);
  EXPECT_TRUE(PostMessage(a, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostMessage(b, WM_USER + 2, 0, 0));
  EXPECT_TRUE(PostMessage(a, WM_USER + 3, 0, 0));
  // Posts to both windows share one FIFO queue, so all three dispatch in the order they were
  // posted.
  EXPECT_EQ(loop_.RunUntilIdle(), 3u);
  EXPECT_EQ(got, (std::vector<std::pair<WindowId, uint32_t>>{{a, WM_USER + 1}, {b, WM_USER + 2}, {a, WM_USER + 3}}));
}

TEST_F(MessageLoopTest, PostingToADestroyedWindowIsANoOp) {
  int calls = 0;
  WindowId w = loop_.CreateWindow([&](const Message&) { return ++calls; });
  EXPECT_TRUE(PostMessage(w, WM_USER, 0, 0));  // queued before the window goes
  loop_.DestroyWindow(w);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  // The first message is still queued, but dispatch finds no procedure for the window and drops
  // it.
  loop_.RunUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(PostMessage(0xFFFFFFu, WM_USER, 0, 0));
}

TEST_F(MessageLoopTest, WindowMayDestroyItselfWhileDispatching) {
  int calls = 0;
  WindowId w = 0;
  w = loop_.CreateWindow([&](const Message&) {
    ++calls;
    // DispatchMessage calls a copy of the procedure, so this closure outlives its own erasure; the
    // second queued message then finds no window and is dropped.
    loop_.DestroyWindow(w);
    return 0;
  });
  PostMessage(w, WM_USER, 0, 0);
  PostMessage(w, WM_USER, 0, 0);
  loop_.RunUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST_F(MessageLoopTest, ManyPostersKeepTheirOwnOrderAndQuitEndsTheLoop) {
  constexpr int kPosters = 8;
  constexpr int kPerPoster = 2000;
  std::vector<int> last(kPosters, -1);
  int received = 0;
  bool in_order = true;
  WindowId w = loop_.CreateWindow([&](const Message& m) {
    int poster = static_cast<int>(m.wParam);
    int seq = static_cast<int>(m.lParam);
    // wParam names the poster and lParam its sequence number; posts from different threads
    // interleave, but each poster's sequence must arrive with no gaps.
    if (seq != last[poster] + 1) in_order = false;
    last[poster] = seq;
    ++received;
    return 0;
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([p, w] {
      for (int i = 0; i < kPerPoster; ++i) PostMessage(w, WM_USER, static_cast<uintptr_t>(p), i);
    });
  }
  std::thread quitter([&] {
    for (auto& t : posters) t.join();
    loop_.PostQuit(7);  // after every post: all of them must be dispatched before the quit
  });
  // Run blocks in GetMessage; a post to an empty queue from another thread writes the eventfd and
  // ends the wait.
  int code = loop_.Run();
  quitter.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kPosters * kPerPoster);
}

TEST_F(MessageLoopTest, PostThreadMessageReachesTheLoopById) {
  // A thread message has window 0; GetMessage returns false for WM_QUIT and leaves the exit code
  // in wParam.
  EXPECT_TRUE(PostThreadMessage(loop_.thread_id(), WM_QUIT, 3, 0));
  Message m;
  EXPECT_FALSE(loop_.GetMessage(&m));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PostThreadMessage(loop_.thread_id() + 1000, WM_QUIT, 0, 0));
}

TEST_F(MessageLoopTest, QuitStopsRunUntilIdleAndIsRemembered) {
  int calls = 0;
  WindowId w = loop_.CreateWindow([&](const Message&) { return ++calls; });
  PostMessage(w, WM_USER, 0, 0);
  loop_.PostQuit(0);
  PostMessage(w, WM_USER, 0, 0);
  // PumpOne consumes the quit, and RunUntilIdle stops there, so the second post stays queued and
  // undispatched.
  loop_.RunUntilIdle();
  EXPECT_TRUE(loop_.quit_received());
  EXPECT_EQ(calls, 1);
}

TEST_F(MessageLoopTest, ThreadTimerTicksOnItsIntervalUnderTheFakeClock) {
  int ticks = 0;
  loop_.SetThreadTimer(100, [&] { ++ticks; });
  loop_.RunUntilIdle();
  EXPECT_EQ(ticks, 0);
  clock_.Advance(99);
  // Due at 100; at 99 TakeTimerTick finds nothing, and the next advance of 1 makes exactly one
  // tick due.
  loop_.RunUntilIdle();
  EXPECT_EQ(ticks, 0);
  clock_.Advance(1);
  loop_.RunUntilIdle();
  EXPECT_EQ(ticks, 1);
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(100);
    loop_.RunUntilIdle();
  }
  EXPECT_EQ(ticks, 6);
}

TEST_F(MessageLoopTest, LongDispatchLeavesAtMostOneTickPending) {
  int ticks = 0;
  loop_.SetThreadTimer(100, [&] { ++ticks; });
  WindowId w = loop_.CreateWindow([&](const Message&) {
    clock_.Advance(1050);  // a dispatch that blocks the thread for ten intervals
    return 0;
  });
  PostMessage(w, WM_USER, 0, 0);
  // The clock jumps from 0 to 1050 inside the dispatch; TakeTimerTick counts missed = (1050 - 100)
  // / 100 = 9, delivers one tick and moves the due time to 100 + 10 * 100 = 1100.
  loop_.RunUntilIdle();
  EXPECT_EQ(ticks, 1);
  // The cadence stays on the original grid: the next tick is at +1100.
  clock_.Advance(49);
  loop_.RunUntilIdle();
  EXPECT_EQ(ticks, 1);
  clock_.Advance(1);
  loop_.RunUntilIdle();
  EXPECT_EQ(ticks, 2);
}

TEST_F(MessageLoopTest, PostedMessagesGoBeforeTheTick) {
  std::vector<char> order;
  loop_.SetThreadTimer(100, [&] { order.push_back('t'); });
  WindowId w = loop_.CreateWindow([&](const Message&) { order.push_back('m'); return 0; });
  clock_.Advance(100);
  PostMessage(w, WM_USER, 0, 0);
  PostMessage(w, WM_USER, 0, 0);
  // PeekMessage takes a tick only after both queue checks come up empty, so both posts run before
  // the due tick.
  loop_.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<char>{'m', 'm', 't'}));
}

TEST_F(MessageLoopTest, KilledTimerStopsEvenFromItsOwnProcedure) {
  int ticks = 0;
  uint32_t id = 0;
  id = loop_.SetThreadTimer(100, [&] {
    ++ticks;
    // The timer procedure is copied before it runs, so killing the timer inside it is allowed;
    // timer_id_ becomes 0 and later advances produce no tick.
    loop_.KillThreadTimer(id);
  });
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(100);
    loop_.RunUntilIdle();
  }
  EXPECT_EQ(ticks, 1);
}

TEST_F(MessageLoopTest, RemoveMessagesDropsOnlyMatches) {
  std::vector<uintptr_t> got;
  WindowId w = loop_.CreateWindow([&](const Message& m) { got.push_back(m.wParam); return 0; });
  for (uintptr_t i = 0; i < 6; ++i) PostMessage(w, WM_USER, i, 0);
  // Odd wParams 1, 3 and 5 match, so three are dropped and the others keep their order.
  EXPECT_EQ(loop_.RemoveMessages([](const Message& m) { return m.wParam % 2 == 1; }), 3u);
  loop_.RunUntilIdle();
  EXPECT_EQ(got, (std::vector<uintptr_t>{0, 2, 4}));
}

TEST_F(MessageLoopTest, WatchedFdCallsBackOnTheLoopThread) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int calls = 0;
  std::thread::id where;
  ASSERT_TRUE(loop_.WatchFd(fds[0], EPOLLIN, [&](uint32_t ev) {
    ++calls;
    where = std::this_thread::get_id();
    EXPECT_TRUE(ev & EPOLLIN);
    char c;
    // Reading the byte clears the readable state, so the next wait does not report EPOLLIN again.
    EXPECT_EQ(read(fds[0], &c, 1), 1);
  }));
  std::thread([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); }).join();
  // RunUntilIdle peeks, and the peek waits with timeout 0, which runs the callback on this thread.
  loop_.RunUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  loop_.UnwatchFd(fds[0]);
  EXPECT_EQ(write(fds[1], "y", 1), 1);
  // The byte y is unread, but the fd is no longer in the epoll set, so no callback runs.
  loop_.RunUntilIdle();
  EXPECT_EQ(calls, 1);
  close(fds[0]);
  close(fds[1]);
}

// The loop's own thread posts without waking it: what a watch callback posts while the loop
// waits must still come out of that wait, ahead of a tick that is due.
TEST_F(MessageLoopTest, GetMessageReturnsWhatAWatchCallbackPostsBeforeADueTick) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  WindowId w = loop_.CreateWindow([](const Message&) { return 0; });
  ASSERT_TRUE(loop_.WatchFd(fds[0], EPOLLIN, [&](uint32_t) {
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    // These posts come from the loop's own thread, so Enqueue writes no eventfd; GetMessage must
    // look at the queue again after the wait returns.
    PostMessage(w, WM_USER, static_cast<uintptr_t>(c), 0);
    PostMessage(w, WM_USER + 1, static_cast<uintptr_t>(c), 0);
  }));
  // Should a post be lost, the blocking wait is ended by a quit from another thread.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // Watchdog: if a lost post leaves GetMessage blocked, a quit after ten seconds makes the ASSERT
  // below fail instead of hanging the test.
  std::thread bound([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (!finished.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
      PostThreadMessage(loop_.thread_id(), WM_QUIT, 0, 0);
    }
  });
  struct Row {
    const char* name;
    bool tick_due;
  } rows[] = {{"no timer", false}, {"a tick due", true}};
  std::string story;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t timer = 0;
    if (row.tick_due) {
      timer = loop_.SetThreadTimer(100, [] {});
      clock_.Advance(100);
    }
    std::thread([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); }).join();
    Message m;
    for (int i = 0; i < (row.tick_due ? 3 : 2); ++i) {
      ASSERT_TRUE(loop_.GetMessage(&m)) << "quit: a post was lost";
      story += m.message == WM_TIMER ? std::string("tick ") : std::to_string(m.message - WM_USER) + " ";
    }
    // In the first row timer is 0, which KillThreadTimer ignores.
    loop_.KillThreadTimer(timer);
    story += "| ";
  }
  EXPECT_EQ(story, "0 1 | 0 1 tick | ");
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Set under the mutex so the watchdog's predicate sees it once notified.
    done = true;
  }
  finished.notify_all();
  bound.join();
  loop_.UnwatchFd(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST(ForeignWindowTest, PostsGoToTheReceiverUntilUnregistered) {
  std::vector<uint32_t> got;
  // No loop is involved: deliver runs at once on the posting thread, under the registry lock.
  WindowId w = RegisterForeignWindow([&](const Message& m) { got.push_back(m.message); });
  EXPECT_TRUE(PostMessage(w, 0x2B10, 1, 2));
  UnregisterForeignWindow(w);
  EXPECT_FALSE(PostMessage(w, 0x2B10, 1, 2));
  EXPECT_EQ(got, std::vector<uint32_t>{0x2B10});
}

}  // namespace
}  // namespace platform
