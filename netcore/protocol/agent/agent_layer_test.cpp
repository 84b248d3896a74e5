/*
 * Tests the agent layer through CapturedAgentLayer, which keeps each frame it would pass down, and
 * LogListener, which records every listener call as text and flags a call whose user value differs
 * from the one set. The fixture hands the layer to a tvSmartPtr, which releases it when the
 * fixture is destroyed, and feeds incoming bytes through OnReceive. Expected frames are built with
 * WireBytes and MakeFrame and compared whole, byte by byte.
 */
#include "protocol/agent/agent_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "object/smart_ptr.h"
#include "testing/wire/wire_bytes.h"

namespace {

using trxtest::MakeFrame;
using trxtest::WireBytes;
using Bytes = std::vector<uint8_t>;

class CapturedAgentLayer : public nwCAgentLayer {
 public:
  // Each outgoing frame is copied into sent rather than reaching a lower layer.
  void PassDown(const nwDataRef* data) override { sent.emplace_back(data->data, data->data + data->length); }
  std::vector<Bytes> sent;
};

class LogListener : public nwIAgentListener {
 public:
  void OnConnected(void* u) override { Log("connected", u); }
  void OnReply(void* u, uint32_t value) override { Log("reply " + std::to_string(value), u); }
  void OnClosed(void* u) override { Log("closed", u); }
  void OnConnectFailed(void* u) override { Log("connect failed", u); }
  void OnTimeout(void* u) override { Log("timeout", u); }
  void Log(const std::string& s, void* u) {
    log.push_back(s);
    if (u != user) log.push_back("wrong user");
  }
  std::vector<std::string> log;
  // An arbitrary marker; Log adds "wrong user" whenever a call carries any other value.
  void* user = reinterpret_cast<void*>(uintptr_t{0xFEDCBA9876ull});
};

class AgentLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding the tvIAgentLayer subobject keeps holder.As<tvIAgentLayer>() valid, since As only
    // static_casts the held pointer.
    holder = static_cast<tvIAgentLayer*>(layer);
    layer->SetListener(&listener, listener.user);
  }
  // As the cases below expect, the result is the number of bytes consumed, or -1 for a rejected
  // frame.
  int32_t Receive(const Bytes& b) { return layer->OnReceive(b.data(), static_cast<uint32_t>(b.size())); }
  CapturedAgentLayer* layer = new CapturedAgentLayer;
  tvSmartPtr holder;
  LogListener listener;
};

// One record on the wire: a 33-byte job-name field, a 256-byte URL field, a u64 byte count and the
// byte 1, 298 bytes in all.
Bytes RecordBytes(const std::string& job, const std::string& urls, uint64_t n) {
  return WireBytes().field(job, 33).field(urls, 256).u64(n).u8(1).bytes();
}

TEST_F(AgentLayerTest, ReportBytes) {
  AgentReportRecord records[3];
  nwFillAgentReportRecord(&records[0], "job one", "http://a/x|http://b/x", 0x0102030405060708);
  nwFillAgentReportRecord(&records[1], "job two", "http://c/y", 5);
  // Both texts exceed their fields; the fill cuts them to 32 and 255 characters so each field
  // keeps a closing NUL, as the third expected record spells out.
  nwFillAgentReportRecord(&records[2], std::string(40, 'j').c_str(), std::string(300, 'u').c_str(), 0);
  struct Case {
    uint32_t count;
    Bytes payload;
    size_t frame_size;
  } cases[] = {
      {0, WireBytes().u32(0).bytes(), 24},
      {1, WireBytes().u32(1).raw(RecordBytes("job one", "http://a/x|http://b/x", 0x0102030405060708)).bytes(), 320},
      {2,
       WireBytes().u32(2)
           .raw(RecordBytes("job one", "http://a/x|http://b/x", 0x0102030405060708))
           .raw(RecordBytes("job two", "http://c/y", 5))
           .bytes(),
       616},
      {3,
       WireBytes().u32(3)
           .raw(RecordBytes("job one", "http://a/x|http://b/x", 0x0102030405060708))
           .raw(RecordBytes("job two", "http://c/y", 5))
           .raw(RecordBytes(std::string(32, 'j'), std::string(255, 'u'), 0))
           .bytes(),
       912},
  };
  for (const auto& c : cases) {
    layer->sent.clear();
    AgentReportBatch batch{c.count, records};
    EXPECT_EQ(layer->SendReport(&batch), NW_OK);
    ASSERT_EQ(layer->sent.size(), 1u);
    // Frame sizes here are 14 header bytes plus the payload, rounded up to a multiple of 8: 14 + 4
    // + 298 = 316 becomes 320.
    EXPECT_EQ(layer->sent[0], MakeFrame(0x300, 154, c.payload)) << c.count;
    EXPECT_EQ(layer->sent[0].size(), c.frame_size);
  }
  // The length field at offset 10 counts the payload only: 4 + 3 x 298 = 898.
  EXPECT_EQ(nwGetU32(layer->sent.back().data() + 10), 898u);  // 912 - 14
}

// A record handed in with its texts filling their fields gets a NUL at each field's end rather
// than letting the agent read on into the next field.
TEST_F(AgentLayerTest, UnterminatedRecordTextsAreCut) {
  AgentReportRecord r;
  std::memset(&r, 'x', sizeof r);
  r.one = 1;
  AgentReportBatch batch{1, &r};
  EXPECT_EQ(layer->SendReport(&batch), NW_OK);
  ASSERT_EQ(layer->sent.size(), 1u);
  Bytes want = WireBytes().u32(1).raw(std::string(32, 'x')).u8(0).raw(std::string(255, 'x')).u8(0)
                   .fill(8, 'x').u8(1).bytes();
  EXPECT_EQ(layer->sent[0], MakeFrame(0x300, 154, want));
  // Count 2 with null records makes nwAgentReportSize return 0.
  AgentReportBatch missing{2, nullptr};
  EXPECT_EQ(layer->SendReport(&missing), NW_FAIL);
  EXPECT_EQ(layer->SendReport(nullptr), NW_FAIL);
  AgentReportBatch huge{0x00FFFFFF, &r};  // larger than any frame: refused before reading
  EXPECT_EQ(layer->SendReport(&huge), NW_FAIL);
  // Only the first frame went out: each refusal returns before a frame is allocated.
  EXPECT_EQ(layer->sent.size(), 1u);
}

TEST_F(AgentLayerTest, RepliesAndEvents) {
  struct Case {
    Bytes payload;
    std::vector<std::string> log;
  } cases[] = {
      {{0xFF}, {"reply 255"}},
      {{0x01, 0x02, 0x03}, {"reply 1"}},
      {Bytes(16, 0x07), {"reply 7"}},
      {{}, {"reply 0"}},  // an empty payload still carries two bytes of padding
  };
  for (const auto& c : cases) {
    listener.log.clear();
    Bytes frame = MakeFrame(0x300, 131, c.payload);
    EXPECT_EQ(Receive(frame), static_cast<int32_t>(frame.size()));
    EXPECT_EQ(listener.log, c.log);
  }
  // A frame whose length counts no byte at all has nothing to read.
  listener.log.clear();
  Bytes bare = WireBytes().u16(0x300).u16(131).zeros(6).u32(0).bytes();
  EXPECT_EQ(Receive(bare), 14);
  EXPECT_TRUE(listener.log.empty());

  // Message 154 has no handler on the receive side, and category 0x100 none at all, so both frames
  // are rejected.
  EXPECT_EQ(Receive(MakeFrame(0x300, 154, {1})), -1);
  EXPECT_EQ(Receive(MakeFrame(0x100, 131, {1})), -1);
  // The stated length exceeds the cap the constructor set.
  Bytes oversize = WireBytes().u16(0x300).u16(131).zeros(6).u32(kAgentMaxReplyLength + 8).bytes();
  EXPECT_EQ(Receive(oversize), -1);

  // Of the four notifications only two reach the listener, as connect failed and timeout. After
  // OnClose, closed is reported once; a later notification is dropped, and a reply frame consumes
  // 0 bytes.
  layer->OnConnected();
  layer->OnNotify(1, 0);
  layer->OnNotify(4, 0);
  layer->OnNotify(2, 0);
  layer->OnNotify(64, 0);
  layer->OnClose();
  layer->OnNotify(4, 0);
  EXPECT_EQ(Receive(MakeFrame(0x300, 131, {1})), 0);
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "connect failed", "timeout", "closed"}));
}

TEST_F(AgentLayerTest, WithoutListenerNothingIsCalled) {
  // With the listener cleared, a reply frame is still consumed whole but no callback fires.
  layer->SetListener(nullptr, nullptr);
  Bytes frame = MakeFrame(0x300, 131, {9});
  EXPECT_EQ(Receive(frame), static_cast<int32_t>(frame.size()));
  layer->OnConnected();
  layer->OnNotify(4, 0);
  layer->OnClose();
  EXPECT_TRUE(listener.log.empty());
}

TEST(AgentLayerFactoryTest, CreatedByClassId) {
  tvSmartPtr p;
  ASSERT_TRUE(p.CreateInstance(CLSID_nwCAgentLayer));
  nwIQoSNetStack* stack = nullptr;
  ASSERT_TRUE(p.QueryInterface(IID_nwIQoSNetStack, reinterpret_cast<void**>(&stack)));
  // A default batch has count 0 and null records, which nwAgentReportSize accepts with size 4.
  AgentReportBatch empty;
  EXPECT_EQ(p.As<tvIAgentLayer>()->SendReport(&empty), NW_OK);
}

}  // namespace
