/*
 * Tests nwCApplicationStack through a probe subclass that writes the name of each event hook it
 * hears into a string and keeps a copy of every frame passed down. The tests check that OnNotify
 * routes event codes to hooks and returns their result, and that a bare subclass answers true.
 * They also check that QueryInterface answers only the stack interface, that SendFrame lays frames
 * out byte for byte, that OnClose cuts off later receives, and that AddRef and Release share one
 * count.
 */
#include "layer/application_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ProbeLayer : public nwCApplicationStack {
 public:
  // Registering here means every probe routes category 0x100, id 7 to OnSeven, with the probe
  // itself as the user pointer.
  ProbeLayer() { RegisterMessageHandler(0x100, 7, &OnSeven, this); }
  bool OnConnected() override { return true; }
  void OnClosed() override { calls += "closed;"; }
  bool OnConnectFailed() override { return Note("failed;"); }
  bool OnSendDrained() override { return Note("drained;"); }
  bool OnIdleTimeout() override { return Note("idle;"); }
  bool OnConnectionEvent64() override { return Note("64;"); }
  // Copies the bytes because a nwDataRef does not hand over its storage.
  void PassDown(const nwDataRef* data) override {
    sent.emplace_back(data->data, data->data + data->length);
  }

  static void OnSeven(const uint8_t*, uint32_t length, void* user) {
    static_cast<ProbeLayer*>(user)->calls += "seven " + std::to_string(length) + ";";
  }
  // Returns answer, false by default, so a test can see that a hook's result becomes OnNotify's
  // result.
  bool Note(const char* what) {
    calls += what;
    return answer;
  }

  std::string calls;
  bool answer = false;
  std::vector<std::vector<uint8_t>> sent;
};

TEST(ApplicationStackTest, NotifyMapsEventCodes) {
  struct Case {
    uint32_t code;
    const char* calls;
    bool result;
  } cases[] = {{1, "failed;", false}, {2, "drained;", false}, {4, "idle;", false},
               {64, "64;", false},    {32, "", true},         {8, "", true},
               {0, "", true},         {3, "", true}};
  // Codes 1, 2, 4 and 64 each reach one hook, and its false comes back. Codes 32, 8, 0 and 3 reach
  // none and yield true, so 3 does not fire both the 1 and the 2 hook.
  for (const auto& c : cases) {
    ProbeLayer layer;
    EXPECT_EQ(layer.OnNotify(c.code, 123), c.result) << c.code;
    EXPECT_EQ(layer.calls, c.calls) << c.code;
  }
}

TEST(ApplicationStackTest, DefaultsReturnTrue) {
  // Overrides only the two hooks it must, leaving every other event to the base.
  struct Bare : nwCApplicationStack {
    bool OnConnected() override { return true; }
    void OnClosed() override {}
  } bare;
  EXPECT_TRUE(bare.OnNotify(1, 0));
  EXPECT_TRUE(bare.OnNotify(2, 0));
  EXPECT_TRUE(bare.OnNotify(4, 0));
  EXPECT_TRUE(bare.OnNotify(64, 0));
  EXPECT_TRUE(bare.OnHostUnreachable());
  EXPECT_FALSE(bare.ConnectTo(nullptr));
}

TEST(ApplicationStackTest, QueryInterfaceAnswersOnlyTheStackInterface) {
  ProbeLayer layer;
  // Starts at a known address so the test can see that a failed query leaves it unchanged.
  void* out = &layer.calls;
  EXPECT_EQ(layer.QueryInterface(0x1234, &out), NW_FAIL);
  EXPECT_EQ(out, &layer.calls);
  EXPECT_EQ(layer.QueryInterface(IID_nwIQoSNetStack, &out), NW_OK);
  EXPECT_EQ(out, static_cast<nwIQoSNetStack*>(&layer));
}

TEST(ApplicationStackTest, SendFrameWritesHeaderPayloadAndPadding) {
  ProbeLayer layer;
  uint8_t* p = nwCApplicationStack::AllocFrame(17);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(p[i], 0);
  for (int i = 0; i < 17; ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(layer.SendFrame(0x102, p, 17, 0x1234), NW_OK);
  ASSERT_EQ(layer.sent.size(), 1u);
  // For 17 bytes, 14 + 17 = 31 rounds up to 32, leaving length 18 after the header. The pushed
  // zero is the one padding byte.
  std::vector<uint8_t> want = {0x02, 0x01, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0};
  for (int i = 0; i < 17; ++i) want.push_back(static_cast<uint8_t>(0xA0 + i));
  want.push_back(0);
  EXPECT_EQ(layer.sent[0], want);

  // An empty payload still travels as a 16-byte frame.
  layer.SendFrame(0x300, nwCApplicationStack::AllocFrame(0), 0, 131);
  // For 0 bytes, 14 rounds up to 16, so the length field is 2 and the frame ends in two zero
  // bytes.
  EXPECT_EQ(layer.sent[1], (std::vector<uint8_t>{0x00, 0x03, 131, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(nwCApplicationStack::AllocFrame(0xFFFFFFF0u), nullptr);
  // A null payload still reports NW_OK but sends nothing, as the unchanged count shows.
  EXPECT_EQ(layer.SendFrame(0x100, nullptr, 5, 1), NW_OK);
  EXPECT_EQ(layer.sent.size(), 2u);
}

// Without a connection the base's PassDown drops the frame, and the send still reports NW_OK.
TEST(ApplicationStackTest, SendWithoutConnectionSucceedsAndDrops) {
  struct Bare : nwCApplicationStack {
    bool OnConnected() override { return true; }
    void OnClosed() override {}
  } bare;
  EXPECT_EQ(bare.SendFrame(0x100, nwCApplicationStack::AllocFrame(4), 4, 17), NW_OK);
}

TEST(ApplicationStackTest, ReceiveDispatchesUntilClosed) {
  ProbeLayer layer;
  // A 16-byte frame for the pair the constructor registered; its length field is 2, so the handler
  // sees 2 bytes.
  uint8_t frame[16] = {0x00, 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(layer.OnReceive(frame, 16), 16);
  EXPECT_EQ(layer.calls, "seven 2;");
  layer.OnClose();
  EXPECT_EQ(layer.calls, "seven 2;closed;");
  // After OnClose the same bytes are neither consumed nor dispatched.
  EXPECT_EQ(layer.OnReceive(frame, 16), 0);
  EXPECT_EQ(layer.calls, "seven 2;closed;");
}

TEST(ApplicationStackTest, OneCountForTheWholeObject) {
  // Made with new because the last Release is expected to delete it.
  auto* layer = new ProbeLayer;
  layer->AddRef();
  layer->AddRef();
  EXPECT_EQ(layer->ref_count(), 2u);
  layer->Release();
  EXPECT_EQ(layer->ref_count(), 1u);
  layer->Release();  // deletes; ASan reports a leak or double free otherwise
}

}  // namespace
