// The engine layer against the fake engine over a loopback connection: real frames both ways.

#include "testing/fake_engine/fake_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "object/smart_ptr.h"
#include "platform/message_loop.h"
#include "protocol/engine/engine_layer.h"
#include "testing/wire/loopback_context.h"
#include "testing/wire/wire_bytes.h"

namespace {

using trxtest::FakeEngine;
using trxtest::PumpUntil;

// Turns each listener callback into one text line, so a test can check the whole order of events
// with one vector comparison. Numbers go through N, so a job accepted with id 41, handle 900, 2
// files and 4000 bytes reads "accepted 41 900 2 4000".
class LogListener : public nwICDNLocalClientEventListener {
 public:
  void OnConnected(void*) override { log.push_back("connected"); }
  void OnJobAccepted(const EngineJobAccepted* r, void*) override {
    log.push_back("accepted " + N(r->job_id) + " " + N(r->engine_handle) + " " + N(r->file_count) + " " +
                  N(r->total_bytes));
  }
  void OnJobRefused(const EngineJobRefused* r, void*) override { log.push_back(std::string("refused ") + r->reason); }
  void OnProgress(const EngineProgress* r, void*) override {
    // Only the head's done and total bytes and each item's text are logged; speed and item sizes
    // are left out. Progress(1, 2, 3, 0, 100, 50, 9, items "a" and "b") therefore reads "progress
    // 1 50/100 a b".
    std::string s = "progress " + N(r->head.job_id) + " " + N(r->head.done_bytes) + "/" + N(r->head.total_bytes);
    for (uint32_t i = 0; i < r->item_count; ++i) s += std::string(" ") + r->items[i].text;
    log.push_back(s);
  }
  void OnFileDone(const EngineFileDone* r, void*) override {
    log.push_back("done " + N(r->job_id) + " " + r->path + " " + r->source);
  }
  void OnFileDoneFinal(const EngineFileDoneFinal* r, void*) override {
    log.push_back(std::string("final ") + r->path + " " + r->final_path);
  }
  void OnJobFinished(const EngineJobFinished* r, void*) override {
    log.push_back("finished " + N(r->job_id) + " " + N(r->files_finished) + " " + N(r->files_failed));
  }
  void OnDiskNotice(const EngineDiskNotice* r, void*) override { log.push_back("disk " + N(r->kind)); }
  void OnNetworkLost(const EngineNetworkNotice*, void*) override { log.push_back("lost"); }
  void OnNetworkRestored(const EngineNetworkNotice*, void*) override { log.push_back("restored"); }
  void OnClosed(void*) override { log.push_back("closed"); }
  void OnConnectFailed(void*) override { log.push_back("connect failed"); }
  void OnResumeQuestion(uint32_t job_id) override { log.push_back("resume? " + N(job_id)); }
  void OnEngineState(uint32_t state, void*) override { log.push_back("state " + N(state)); }
  static std::string N(uint64_t v) { return std::to_string(v); }
  // Exact match over the whole log. It serves as a PumpUntil condition where other lines may come
  // before the one awaited.
  bool Has(const std::string& line) const {
    for (const auto& l : log)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> log;
};

// Members are destroyed in reverse order, so the message loop declared first outlives the engine,
// the connection and the layer that run on it.
class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine.Listen(), 0);
    NewConnection();
  }
  // A fresh connection with the engine layer on it; the previous one is released.
  void NewConnection() {
    // Clearing the log makes each case's expected sequence start at "connected" again.
    listener.log.clear();
    // The raw pointer is kept for LoopbackContext-only calls such as Connect and closed(); holder
    // is what keeps the context alive.
    context = new trxtest::LoopbackContext;
    holder = static_cast<tvIQoSContext*>(context);
    ASSERT_EQ(context->AddLayer(CLSID_nwCCDNLocalClientLayer, 0), CP_OK);
    layer = static_cast<tvICDNLocalClientLayer*>(context->GetTopLayer());
    layer->SetListener(&listener, &listener);
  }
  void ConnectAndWaitForAccept() {
    // Counting accepts before connecting lets the wait work for a second or later connection too,
    // where accepted() is already above zero.
    int before = engine.server().accepted();
    context->Connect(cpAddress{0, engine.server().port()});
    ASSERT_TRUE(PumpUntil([&] { return engine.server().accepted() == before + 1; }));
  }

  platform::MessageLoop loop;
  FakeEngine engine;
  trxtest::LoopbackContext* context = nullptr;
  tvSmartPtr holder;
  tvICDNLocalClientLayer* layer = nullptr;
  LogListener listener;
};

// Messages sent before the connection is up go out in call order once it is; the engine reads
// each one by its own reading of the layout.
TEST_F(FakeEngineTest, JobOrderTravelsAndScriptedRepliesReachTheListener) {
  // Handle 900 comes back in the accepted message, as the second number in "accepted 41 900 2
  // 4000".
  engine.ScriptAcceptAndFinish(900);
  std::vector<std::string> answered;
  engine.OnJobAnswered([&](const trxtest::EngineJobOrder& o) { answered.push_back(o.job_name); });
  // These three sends happen before Connect; the frames check below shows they go out in this
  // order once the connection is up.
  layer->SendTag("launcher-7");
  layer->SendJobIdentity(41);
  EngineFileRecord files[2];
  std::strcpy(files[0].folder, "/games/a");
  std::strcpy(files[0].file_name, "one.bin");
  files[0].size = 1000;
  files[0].url_list = "http://h/one.bin|http://g/one.bin";
  std::strcpy(files[1].folder, "/games/a");
  std::strcpy(files[1].file_name, "two.bin");
  files[1].size = 3000;
  files[1].file_flag = 1;
  files[1].url_list = "http://h/two.bin";
  EngineFileListHead head;
  head.job_id = 41;
  head.file_count = 2;
  std::strcpy(head.job_name, "patch");
  head.files = files;
  // NW_OK while still unconnected: the list is queued, not refused.
  EXPECT_EQ(layer->SendFileList(&head), NW_OK);
  ConnectAndWaitForAccept();
  ASSERT_TRUE(PumpUntil([&] { return listener.Has("finished 41 2 0"); }));

  const auto& frames = engine.server().frames();
  // Three frames in all: tag (12), job identity (17) and the whole file list as one message, so
  // the engine sees no begin/entry/end pieces here.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, 12);
  EXPECT_EQ(FakeEngine::DecodeTag(frames[0].payload), "launcher-7");
  EXPECT_EQ(frames[1].id, 17);
  for (const auto& f : frames) {
    // The fake server records for each frame whether its reserved field was zero and its size a
    // multiple of 8.
    EXPECT_TRUE(f.reserved_zero);
    EXPECT_TRUE(f.size_multiple_of_8);
  }
  auto orders = engine.JobOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].job_name, "patch");
  ASSERT_EQ(orders[0].files.size(), 2u);
  EXPECT_EQ(orders[0].files[0].urls, "http://h/one.bin|http://g/one.bin");
  EXPECT_EQ(orders[0].files[1].name, "two.bin");
  EXPECT_EQ(orders[0].files[1].size, 3000);
  EXPECT_EQ(orders[0].files[1].flag, 1);
  // Accepted carries 2 files and 1000+3000 = 4000 bytes, and progress reports half of that as
  // done. Each done line is folder plus "/" plus name, followed by the file's URL list. Finished
  // reports 2 files done and 0 failed.
  EXPECT_EQ(listener.log, (std::vector<std::string>{
                              "connected", "accepted 41 900 2 4000", "progress 41 2000/4000",
                              "done 41 /games/a/one.bin http://h/one.bin|http://g/one.bin",
                              "done 41 /games/a/two.bin http://h/two.bin", "finished 41 2 0"}));
  EXPECT_EQ(answered, (std::vector<std::string>{"patch"}));
}

// Here the connection is made first, so begin, entry and end go out at once as separate messages.
// The engine joins them into one order.
TEST_F(FakeEngineTest, FileListInPiecesAndStop) {
  engine.ScriptAcceptAndFinish(7);
  std::vector<uint32_t> answered;
  engine.OnJobAnswered([&](const trxtest::EngineJobOrder& o) { answered.push_back(o.job_id); });
  ConnectAndWaitForAccept();
  EngineFileListHead head;
  head.job_id = 5;
  head.file_count = 1;
  std::strcpy(head.job_name, "piecewise");
  layer->SendFileListBegin(&head);
  EngineFileRecord f;
  // The entry names job 5, the same job as the begin and end around it.
  f.job_id = 5;
  std::strcpy(f.folder, "/d");
  std::strcpy(f.file_name, "x.bin");
  f.size = 10;
  f.url_list = "http://h/x.bin";
  layer->SendFileListEntry(&f);
  layer->SendFileListEnd(5);
  ASSERT_TRUE(PumpUntil([&] { return listener.Has("finished 5 1 0"); }));
  auto orders = engine.JobOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].files.at(0).urls, "http://h/x.bin");
  EXPECT_EQ(orders[0].files.at(0).name, "x.bin");

  // 7 is the handle the script accepted the job with.
  EngineStopJob stop{5, 7};
  layer->SendStopJob(&stop);
  // The last line is checked, because "finished 5 1 0" is already in the log. The stop is answered
  // with 0 finished and 0 failed.
  ASSERT_TRUE(PumpUntil([&] { return listener.log.back() == "finished 5 0 0"; }));
  // The stop's answer is no finished order.
  EXPECT_EQ(answered, (std::vector<uint32_t>{5}));
}

// Every engine message, sent one byte at a time so the layer sees each frame cut at every
// boundary the socket happens to produce, arrives once and in order.
TEST_F(FakeEngineTest, ByteByByteDeliveryOfEveryMessage) {
  ConnectAndWaitForAccept();
  std::vector<uint8_t> all;
  // Eleven engine messages joined into one byte stream; frame boundaries exist only in the bytes
  // themselves.
  for (const auto& m : {FakeEngine::JobAccepted(1, 2, 3, 4), FakeEngine::JobRefused(1, "busy"),
                        FakeEngine::Progress(1, 2, 3, 0, 100, 50, 9, {{10, 5, 1, "a"}, {20, 20, 0, "b"}}),
                        FakeEngine::FileDone(1, 2, "/p", "s"), FakeEngine::FileDoneFinal(1, 2, "/t", "/f", "s"),
                        FakeEngine::DiskNotice(1, 2, 3, "low"), FakeEngine::NetworkLost(),
                        FakeEngine::NetworkRestored(), FakeEngine::ResumeQuestion(8), FakeEngine::EngineState(2),
                        FakeEngine::JobFinished(1, 2, 3, 0)}) {
    all.insert(all.end(), m.begin(), m.end());
  }
  for (uint8_t b : all) {
    // Each byte goes to connection 0, the only one accepted. Running the loop after every byte
    // lets the layer read between bytes, so a frame can be seen cut anywhere.
    engine.server().Send(0, {b});
    loop.RunUntilIdle();
  }
  ASSERT_TRUE(PumpUntil([&] { return listener.Has("finished 1 3 0"); }));
  // One line per message, in send order, with nothing doubled or lost. "finished 1 3 0" is last,
  // which is why the pump above waits for it.
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "accepted 1 2 3 4", "refused busy",
                                                    "progress 1 50/100 a b", "done 1 /p s", "final /t /f",
                                                    "disk 3", "lost", "restored", "resume? 8", "state 2",
                                                    "finished 1 3 0"}));
}

// Two bad frames. The first is a well-formed frame in category 0x100 with message 13, which the
// layer does not handle. The second is a hand-built header for message 4 whose size field says (1
// << 20) + 8 = 1,048,584 bytes.
TEST_F(FakeEngineTest, UnknownOrOversizeFrameClosesTheConnection) {
  struct Case {
    std::vector<uint8_t> bytes;
  } cases[] = {
      {trxtest::MakeFrame(0x100, 13, {1, 2, 3, 4})},
      {trxtest::WireBytes().u16(0x100).u16(4).zeros(6).u32((1u << 20) + 8).bytes()},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection because the bad frame closed the previous one.
    NewConnection();
    ConnectAndWaitForAccept();
    // A valid state message goes first, to the newest connection (accepted() - 1). Its "state 1"
    // line shows the connection was reading before the bad frame closed it.
    engine.server().Send(engine.server().accepted() - 1, FakeEngine::EngineState(1));
    engine.server().Send(engine.server().accepted() - 1, c.bytes);
    ASSERT_TRUE(PumpUntil([&] { return context->closed(); }));
    // Nothing from the bad frame reaches the listener except the close.
    EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "state 1", "closed"}));
    // The layer's close is also seen from the engine's side.
    ASSERT_TRUE(PumpUntil([&] { return engine.server().PeerClosed(engine.server().accepted() - 1); }));
  }
}

TEST_F(FakeEngineTest, ClosedByTheEngineAndRefusedConnect) {
  ConnectAndWaitForAccept();
  // When the engine drops the connection, the listener hears only "closed", with no failure
  // callback.
  engine.server().CloseConnection(0);
  ASSERT_TRUE(PumpUntil([&] { return context->closed(); }));
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "closed"}));

  // A port nobody listens on: the connect fails and the listener hears it, then the close.
  uint16_t free_port = 0;
  {
    // The probe holds a free port only until the end of the block. After that, free_port has no
    // listener.
    trxtest::FakeFrameServer probe;
    free_port = probe.Listen();
  }
  // A second context with its own holder, so the fixture's connection is left alone.
  tvSmartPtr other_holder = new trxtest::LoopbackContext;
  auto* other = static_cast<trxtest::LoopbackContext*>(static_cast<tvIQoSContext*>(other_holder.Get()));
  other->AddLayer(CLSID_nwCCDNLocalClientLayer, 0);
  LogListener failed;
  static_cast<tvICDNLocalClientLayer*>(other->GetTopLayer())->SetListener(&failed, nullptr);
  // Asks the context for the connect-failed event, which the layer passes on as OnConnectFailed.
  other->SetFlags(kQoSEventConnectFailed);
  other->Connect(cpAddress{0, free_port});
  // Checked without pumping: the failure and the close are both reported before Connect returns.
  EXPECT_EQ(failed.log, (std::vector<std::string>{"connect failed", "closed"}));
}

}  // namespace
