/*
 * Checks the error table, the select-event decoding, and the window procedure from dispatch to
 * teardown on a local message loop. Also checks host lookup and the 16-bit byte swap.
 */
#include "socket/socket.h"

#include <gtest/gtest.h>

#include "sync/mutex.h"

namespace {

// Connection reset and 0 are outside the named set and must both come back as CP_FAIL.
TEST(SocketErrorTest, MapsTheNamedErrorsAndEverythingElseToFail) {
  const struct {
    int error;
    tvResult result;
  } cases[] = {
      {platform::kWsaWouldBlock, CP_E_WOULD_BLOCK}, {platform::kWsaInProgress, CP_E_IN_PROGRESS},
      {platform::kWsaAlready, CP_E_ALREADY},        {platform::kWsaNotSocket, CP_E_NOT_SOCKET},
      {platform::kWsaNoBuffers, CP_E_NO_BUFFERS},   {platform::kWsaConnRefused, CP_E_REFUSED},
      {platform::kWsaConnReset, CP_FAIL},           {0, CP_FAIL},
  };
  for (const auto& c : cases) EXPECT_EQ(cpMapSocketError(c.error), c.result) << c.error;
}

// A close keeps its code even with an error attached; a timed-out connect and out-of-band data
// give none.
TEST(SocketEventCodeTest, SelectEventsGiveTheManagersCodes) {
  const struct {
    uint32_t event;
    int error;
    bool has_code;
    uint32_t code;
  } cases[] = {
      {platform::kFdRead, 0, true, kSocketCodeReadable},
      {platform::kFdWrite, 0, true, kSocketCodeWritable},
      {platform::kFdAccept, 0, true, kSocketCodeAccept},
      {platform::kFdConnect, 0, true, kSocketCodeConnected},
      {platform::kFdConnect, platform::kWsaConnRefused, true, kSocketCodeRefused},
      {platform::kFdConnect, platform::kWsaHostUnreachable, true, kSocketCodeHostUnreachable},
      {platform::kFdConnect, platform::kWsaTimedOut, false, 0},  // left to the connect time-out
      {platform::kFdClose, platform::kWsaConnReset, true, kSocketCodeClosed},
      {platform::kFdOob, 0, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t code = 0;
    EXPECT_EQ(cpSocketEventCode(c.event, static_cast<uint32_t>(c.error), &code), c.has_code) << c.event;
    if (c.has_code) {
      EXPECT_EQ(code, c.code) << c.event;
    }
  }
}

// Records the slot with the code, or the slot with the serial, in arrival order for comparison.
struct Sink : cpISocketEventSink {
  void OnSocketEvent(int32_t slot, uint32_t code, uint32_t, platform::SocketHandle) override {
    events.push_back({slot, code});
  }
  void OnDeferredEvent(int32_t slot, uint64_t serial) override { deferred.push_back({slot, serial}); }
  std::vector<std::pair<int32_t, uint32_t>> events;
  std::vector<std::pair<int32_t, uint64_t>> deferred;
};

// Of four posted messages, the one carrying an invalid handle is dropped. Slot 63, message 1097,
// is the last one accepted. The deferred event's slot 5 and serial 1234 pass through unchanged.
// After destruction on the same thread, the window no longer accepts posts and no event is added.
TEST(SocketWindowTest, DecodesMessagesUnderTheLockAndIgnoresWhatItMust) {
  platform::MessageLoop loop;
  tvSmartPtr lock;
  lock.CreateInstance(CLSID_cpCMutex);
  Sink sink;
  cpAsyncWindow* window = nullptr;
  ASSERT_EQ(CreateAsyncSocketWindow(&window, lock, &sink), CP_OK);
  EXPECT_EQ(cpLiveAsyncWindowCount(), 1);
  platform::PostMessage(window->window, kMsgSocketEventBase + 3, 77, platform::MakeSelectLParam(platform::kFdRead, 0));
  platform::PostMessage(window->window, kMsgSocketEventBase + 3, ~uintptr_t{0}, platform::MakeSelectLParam(platform::kFdRead, 0));
  platform::PostMessage(window->window, kMsgSocketEventBase + 63, 77, platform::MakeSelectLParam(platform::kFdClose, 0));
  platform::PostMessage(window->window, kMsgDeferredEvent, 5, 1234);
  loop.RunUntilIdle();
  EXPECT_EQ(sink.events, (std::vector<std::pair<int32_t, uint32_t>>{{3, kSocketCodeReadable}, {63, kSocketCodeClosed}}));
  EXPECT_EQ(sink.deferred, (std::vector<std::pair<int32_t, uint64_t>>{{5, 1234}}));
  platform::WindowId id = window->window;
  DestroyAsyncSocketWindow(window);
  EXPECT_EQ(cpLiveAsyncWindowCount(), 0);
  EXPECT_FALSE(platform::PostMessage(id, kMsgSocketEventBase, 77, platform::MakeSelectLParam(platform::kFdRead, 0)));
  EXPECT_EQ(sink.events.size(), 2u);
}

TEST(HostLookupTest, DottedNameResolvesAndUnknownFails) {
  uint32_t address = 0;
  EXPECT_EQ(cpGetHostByName("127.0.0.1", &address), CP_OK);
  EXPECT_EQ(address, 0x0100007Fu);
  std::vector<uint32_t> all;
  EXPECT_EQ(cpGetHostAddresses("no-such-host.invalid", &all), CP_FAIL);
  EXPECT_EQ(cpHostToNet16(0x1F90), 0x901F);
}

}  // namespace
