// The engine and agent layers on real connections (cpCQoSContext, its manager and socket window)
// against the fake engine and the fake agent over loopback.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection/connection_test_util.h"
#include "protocol/agent/agent_layer.h"
#include "protocol/engine/engine_layer.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/fake_engine/fake_engine.h"
#include "testing/wire/wire_bytes.h"

namespace {

using trxtest::FakeAgent;
using trxtest::FakeEngine;
using trxtest::PumpUntil;

constexpr uint32_t kLoopbackIp = 0x0100007F;  // 127.0.0.1 in network byte order

// Turns each engine event into short text with decimal numbers. Last is used as a wait condition
// on the most recent entry.
class EngineLog : public nwICDNLocalClientEventListener {
 public:
  void OnConnected(void*) override { log.push_back("connected"); }
  void OnJobAccepted(const EngineJobAccepted* r, void*) override {
    log.push_back("accepted " + N(r->job_id) + " " + N(r->engine_handle) + " " + N(r->total_bytes));
  }
  void OnJobRefused(const EngineJobRefused* r, void*) override { log.push_back(std::string("refused ") + r->reason); }
  void OnProgress(const EngineProgress* r, void*) override {
    log.push_back("progress " + N(r->head.done_bytes) + "/" + N(r->head.total_bytes));
  }
  void OnFileDone(const EngineFileDone* r, void*) override { log.push_back(std::string("done ") + r->path); }
  void OnFileDoneFinal(const EngineFileDoneFinal* r, void*) override { log.push_back(std::string("final ") + r->final_path); }
  void OnJobFinished(const EngineJobFinished* r, void*) override {
    log.push_back("finished " + N(r->job_id) + " " + N(r->files_finished));
  }
  void OnDiskNotice(const EngineDiskNotice*, void*) override { log.push_back("disk"); }
  void OnNetworkLost(const EngineNetworkNotice*, void*) override { log.push_back("lost"); }
  void OnNetworkRestored(const EngineNetworkNotice*, void*) override { log.push_back("restored"); }
  void OnClosed(void*) override { log.push_back("closed"); }
  void OnConnectFailed(void*) override { log.push_back("connect failed"); }
  void OnResumeQuestion(uint32_t job_id) override { log.push_back("resume? " + N(job_id)); }
  void OnEngineState(uint32_t state, void*) override { log.push_back("state " + N(state)); }
  static std::string N(uint64_t v) { return std::to_string(v); }
  bool Last(const std::string& s) const { return !log.empty() && log.back() == s; }
  std::vector<std::string> log;
};

// Only OnReply checks the user pointer. The test passes this listener as its own user value, so a
// correct layer logs no suffix.
class AgentLog : public nwIAgentListener {
 public:
  void OnConnected(void*) override { log.push_back("connected"); }
  void OnReply(void* user, uint32_t value) override {
    log.push_back("reply " + std::to_string(value) + (user == this ? "" : " (wrong user)"));
  }
  void OnClosed(void*) override { log.push_back("closed"); }
  void OnConnectFailed(void*) override { log.push_back("connect failed"); }
  void OnTimeout(void*) override { log.push_back("timeout"); }
  bool Last(const std::string& s) const { return !log.empty() && log.back() == s; }
  std::vector<std::string> log;
};

class LayerConnectionTest : public conntest::ReactorFixture {
 protected:
  // Opens a connection of the engine's kind (connect failures reported, no idle time-out) with
  // the layer on top.
  tvSmartPtr OpenWith(tvClassId layer_id, uint32_t flags) {
    // Uses EXPECT rather than ASSERT because the helper returns a value, so a failed step is
    // reported and the test goes on with the connection it got.
    tvSmartPtr c = NewConnection();
    auto* q = c.As<tvIQoSContext>();
    EXPECT_EQ(q->Open(kQoSActionHigh, flags, nullptr), CP_OK);
    uint32_t one_second = 1;
    // The connect time-out is set to 1 before the layer is added, so the engine-not-listening case
    // ends quickly.
    q->SetOption(kQoSOptionConnectTimeout, &one_second);
    EXPECT_EQ(q->AddLayer(layer_id, 0), CP_OK);
    return c;
  }
  // Compares the connection's state with kQoSStateClosed, so the test can wait on it with
  // PumpUntil.
  static bool Closed(const tvSmartPtr& c) { return State(c) == kQoSStateClosed; }
};

TEST_F(LayerConnectionTest, EngineJobRoundTripOverARealConnection) {
  FakeEngine engine;
  ASSERT_NE(engine.Listen(), 0);
  // Every reply to the job will carry engine handle 321, which shows up in the accepted line.
  engine.ScriptAcceptAndFinish(321);
  tvSmartPtr c = OpenWith(CLSID_nwCCDNLocalClientLayer, kQoSEventConnectFailed | kQoSEventCloseRequest);
  auto* layer = static_cast<tvICDNLocalClientLayer*>(c.As<tvIQoSContext>()->GetTopLayer());
  EngineLog log;
  layer->SetListener(&log, nullptr);

  // Queued before the connection is up, sent in order once it is.
  layer->SendTag("t");
  // The tag, the identity and the file list are queued in this order, which gives the three frames
  // checked below.
  layer->SendJobIdentity(9);
  EngineFileRecord f;
  std::strcpy(f.folder, "/games");
  std::strcpy(f.file_name, "big.bin");
  // 1 << 20 is 1048576. The script reports it as the job total and half of it, 524288, as done in
  // its one progress message.
  f.size = 1 << 20;
  std::string urls(5000, 'u');  // a file list of several socket-sized pieces
  f.url_list = urls.c_str();
  EngineFileListHead head;
  head.job_id = 9;
  head.file_count = 1;
  std::strcpy(head.job_name, "job");
  head.files = &f;
  layer->SendFileList(&head);
  // Connect comes after the sends, so the queued frames must wait for the connection.
  c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, engine.server().port()});

  ASSERT_TRUE(PumpUntil([&] { return log.Last("finished 9 1"); }));
  // The order follows FinishJob: accepted, progress, one done per file, then finished. The folder
  // "/games" has no final separator, so the script adds "/" before the name.
  EXPECT_EQ(log.log, (std::vector<std::string>{"connected", "accepted 9 321 1048576", "progress 524288/1048576",
                                               "done /games/big.bin", "finished 9 1"}));
  const auto& frames = engine.server().frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(FakeEngine::DecodeTag(frames[0].payload), "t");
  auto orders = engine.JobOrders();
  ASSERT_EQ(orders.size(), 1u);
  // The whole 5000-byte list must come back as one string, so the pieces were joined in order.
  EXPECT_EQ(orders[0].files.at(0).urls, urls);

  // The engine answers with a message id it has no business sending: the connection closes.
  engine.server().Send(0, trxtest::MakeFrame(0x100, 13, {1, 2, 3, 4}));
  // The client should close on its own after the unexpected message.
  ASSERT_TRUE(PumpUntil([&] { return Closed(c); }));
  EXPECT_TRUE(log.Last("closed"));
  // The engine's server must then see its first connection closed from the client side.
  ASSERT_TRUE(PumpUntil([&] { return engine.server().PeerClosed(0); }));
}

TEST_F(LayerConnectionTest, EngineNotListeningReportsConnectFailure) {
  uint16_t free_port = 0;
  {
    // The probe server is destroyed at the end of the block, leaving a port with no listener in
    // this test.
    trxtest::FakeFrameServer probe;
    free_port = probe.Listen();
  }
  tvSmartPtr c = OpenWith(CLSID_nwCCDNLocalClientLayer, kQoSEventConnectFailed | kQoSEventCloseRequest);
  EngineLog log;
  static_cast<tvICDNLocalClientLayer*>(c.As<tvIQoSContext>()->GetTopLayer())->SetListener(&log, nullptr);
  c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, free_port});
  ASSERT_TRUE(PumpUntil([&] { return Closed(c); }));
  // A failed connect is expected to report the failure and then close, with no connected callback.
  EXPECT_EQ(log.log, (std::vector<std::string>{"connect failed", "closed"}));
}

TEST_F(LayerConnectionTest, AgentReportAndReplyOverARealConnection) {
  FakeAgent agent;
  ASSERT_NE(agent.Listen(), 0);
  // A 16-byte reply whose first byte is 0xFF should reach the listener as reply 255. This checks
  // that the layer reads only the first byte.
  agent.SetAnswer(FakeAgent::Answer::kReply, 0xFF, 16);
  tvSmartPtr c = OpenWith(CLSID_nwCAgentLayer, kQoSEventConnectFailed | kQoSEventIdleTimeout);
  auto* layer = static_cast<tvIAgentLayer*>(c.As<tvIQoSContext>()->GetTopLayer());
  AgentLog log;
  layer->SetListener(&log, &log);
  c.As<tvIQoSContext>()->Connect(cpAddress{kLoopbackIp, agent.server().port()});
  ASSERT_TRUE(PumpUntil([&] { return log.Last("connected"); }));
  AgentReportRecord records[3];
  nwFillAgentReportRecord(&records[0], "a", "http://h/1", 1);
  nwFillAgentReportRecord(&records[1], "b", "http://h/2|http://g/2", 2);
  nwFillAgentReportRecord(&records[2], "c", "http://h/3", 3);
  AgentReportBatch batch{3, records};
  EXPECT_EQ(layer->SendReport(&batch), NW_OK);
  ASSERT_TRUE(PumpUntil([&] { return log.Last("reply 255"); }));
  auto reports = agent.Reports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), 3u);
  EXPECT_EQ(reports[0][1].urls, "http://h/2|http://g/2");
  EXPECT_EQ(reports[0][2].http_bytes, 3u);
  EXPECT_EQ(agent.server().frames()[0].length, 898u);  // 4 + 3 x 298 in a 912-byte frame

  // An oversize reply closes the connection rather than being buffered.
  agent.server().Send(0, FakeAgent::Reply(1, (64u << 10) + 1));
  // The oversize reply must close the connection and add only "closed" to the log.
  ASSERT_TRUE(PumpUntil([&] { return Closed(c); }));
  EXPECT_EQ(log.log, (std::vector<std::string>{"connected", "reply 255", "closed"}));
}

}  // namespace
