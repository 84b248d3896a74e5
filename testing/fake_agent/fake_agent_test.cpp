// The agent layer against the fake agent over a loopback connection.

#include "testing/fake_agent/fake_agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "object/smart_ptr.h"
#include "platform/message_loop.h"
#include "protocol/agent/agent_layer.h"
#include "testing/wire/loopback_context.h"

namespace {

using trxtest::FakeAgent;
using trxtest::PumpUntil;

// Logs each callback by name and appends " (wrong user)" when the user pointer is not this
// listener, so a layer that passes back the wrong user value shows up in the log comparison.
class LogListener : public nwIAgentListener {
 public:
  void OnConnected(void* u) override { Log("connected", u); }
  void OnReply(void* u, uint32_t value) override { Log("reply " + std::to_string(value), u); }
  void OnClosed(void* u) override { Log("closed", u); }
  void OnConnectFailed(void* u) override { Log("connect failed", u); }
  void OnTimeout(void* u) override { Log("timeout", u); }
  void Log(const std::string& s, void* u) { log.push_back(u == this ? s : s + " (wrong user)"); }
  std::vector<std::string> log;
};

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(agent.Listen(), 0); }
  // Builds a new loopback context with the agent layer on top, reporting connect failures and idle
  // time-outs. It then pumps the loop until the agent's server has accepted exactly one more
  // connection. The log is cleared first so each case sees only its own callbacks. holder keeps
  // the new context referenced and replaces the one from a previous call.
  tvIAgentLayer* Connect() {
    listener.log.clear();
    context = new trxtest::LoopbackContext;
    holder = static_cast<tvIQoSContext*>(context);
    context->AddLayer(CLSID_nwCAgentLayer, 0);
    context->SetFlags(kQoSEventConnectFailed | kQoSEventIdleTimeout);
    auto* layer = static_cast<tvIAgentLayer*>(context->GetTopLayer());
    layer->SetListener(&listener, &listener);
    int before = agent.server().accepted();
    context->Connect(cpAddress{0, agent.server().port()});
    EXPECT_TRUE(PumpUntil([&] { return agent.server().accepted() == before + 1; }));
    return layer;
  }
  // The first count, 0x1'0000'0001, has a bit above 32 set, so it checks that all 64 bits arrive.
  // The first URL field holds two addresses joined by '|'. The second name is 50 characters,
  // longer than the agent's 33-byte field.
  void SendTwoRecords(tvIAgentLayer* layer) {
    nwFillAgentReportRecord(&records[0], "patch", "http://h/a|http://g/a", 0x1'0000'0001ull);
    nwFillAgentReportRecord(&records[1], std::string(50, 'n').c_str(), "http://h/b", 7);
    AgentReportBatch batch{2, records};
    EXPECT_EQ(layer->SendReport(&batch), NW_OK);
  }

  platform::MessageLoop loop;
  FakeAgent agent;
  trxtest::LoopbackContext* context = nullptr;
  tvSmartPtr holder;
  LogListener listener;
  AgentReportRecord records[2];
};

TEST_F(FakeAgentTest, ReportIsReadByTheAgentAndItsReplyComesBack) {
  struct Case {
    FakeAgent::Answer answer;
    uint8_t value;
    size_t reply_bytes;
    std::vector<std::string> log;
  } cases[] = {
      {FakeAgent::Answer::kReply, 0xFF, 1, {"connected", "reply 255"}},
      {FakeAgent::Answer::kReply, 3, 16, {"connected", "reply 3"}},
      {FakeAgent::Answer::kClose, 0, 0, {"connected", "closed"}},
  };
  // The agent keeps every report from earlier connections in this test, so the expected total
  // grows by one per case.
  int reports = 0;
  for (const auto& c : cases) {
    agent.SetAnswer(c.answer, c.value, c.reply_bytes);
    SendTwoRecords(Connect());
    ++reports;
    // Waits for as many callbacks as the case expects, then compares their order.
    ASSERT_TRUE(PumpUntil([&] { return listener.log.size() == c.log.size(); }));
    EXPECT_EQ(listener.log, c.log);
    auto all = agent.Reports();
    ASSERT_EQ(all.size(), static_cast<size_t>(reports));
    const auto& lines = all.back();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].job_name, "patch");
    EXPECT_EQ(lines[0].urls, "http://h/a|http://g/a");
    EXPECT_EQ(lines[0].http_bytes, 0x1'0000'0001ull);
    EXPECT_EQ(lines[0].last, 1);
    // The agent reads the name field up to its first NUL. Expecting 32 characters means the name
    // is cut to leave room for a terminator.
    EXPECT_EQ(lines[1].job_name, std::string(32, 'n'));
    EXPECT_EQ(lines[1].http_bytes, 7u);
  }
  EXPECT_EQ(agent.malformed_reports(), 0);
  auto frames = agent.server().FramesOf(FakeAgent::kCategory, FakeAgent::kReport);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].length, 602u);  // 4 + 2 x 298 and 2 bytes of padding
  EXPECT_TRUE(frames[0].reserved_zero);
}

// The first report's reply is held, so no reply callback happens until ReleaseHeld. Reading is
// then paused on server connection 0, so the second report waits unread in the socket and Reports
// stays at 1.
TEST_F(FakeAgentTest, HeldReplyGoesOutOnReleaseAndHeldReadingLeavesAReportInTheSocket) {
  agent.SetAnswer(FakeAgent::Answer::kHold, 4);
  tvIAgentLayer* layer = Connect();
  SendTwoRecords(layer);
  ASSERT_TRUE(PumpUntil([&] { return agent.Reports().size() == 1; }));
  // Connection 0 is the first one the server accepted, the only one in this test.
  agent.server().HoldReading(0, true);
  SendTwoRecords(layer);
  // Loopback bytes are in the agent's socket once sent: a loop with nothing left to do read none.
  while (loop.RunUntilIdle() > 0) {
  }
  EXPECT_EQ(agent.Reports().size(), 1u);
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected"}));
  // Only the first report's reply was held. The second call finds the list already emptied.
  EXPECT_EQ(agent.ReleaseHeld(), 1u);
  EXPECT_EQ(agent.ReleaseHeld(), 0u);
  ASSERT_TRUE(PumpUntil([&] { return listener.log.size() == 2; }));
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "reply 4"}));
  // Resuming reading lets the agent read the second report and hold its reply, which the last
  // release sends as the third callback.
  agent.server().HoldReading(0, false);
  ASSERT_TRUE(PumpUntil([&] { return agent.Reports().size() == 2; }));
  EXPECT_EQ(agent.ReleaseHeld(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return listener.log.size() == 3; }));
}

// With no reply, the layer only learns of the silence through the connection. The test raises the
// idle time-out event itself and then closes, expecting timeout before closed.
TEST_F(FakeAgentTest, SilentAgentLeavesTheTimeoutToTheConnection) {
  agent.SetAnswer(FakeAgent::Answer::kSilent);
  SendTwoRecords(Connect());
  ASSERT_TRUE(PumpUntil([&] { return agent.Reports().size() == 1; }));
  context->RaiseEvent(kQoSEventIdleTimeout);
  context->Close();
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "timeout", "closed"}));
}

TEST_F(FakeAgentTest, OversizeReplyClosesTheConnection) {
  agent.SetAnswer(FakeAgent::Answer::kSilent);
  Connect();
  // The unprompted reply has a 65537-byte payload. The layer is expected to close without a reply
  // callback.
  agent.server().Send(0, FakeAgent::Reply(9, (64u << 10) + 1));
  ASSERT_TRUE(PumpUntil([&] { return context->closed(); }));
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "closed"}));
}

}  // namespace
