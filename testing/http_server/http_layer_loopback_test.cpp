// The HTTP client layer on a real loopback socket against the scripted server: the faults a
// server can commit, as the layer's listener sees them.
#include <gtest/gtest.h>

#include <string>

#include "http/http_client_layer.h"
#include "platform/message_loop.h"
#include "resolve/host_resolve_cache.h"
#include "testing/http_server/recording_listener.h"
#include "testing/http_server/scripted_http_server.h"
#include "testing/wire/frame_server.h"
#include "testing/wire/loopback_context.h"

namespace trxtest {
namespace {

using Listener = RecordingHttpListener;

class HttpLayerLoopbackTest : public ::testing::Test {
 protected:
  // The context asks for connect-failed and idle time-out events; the layer reports them as
  // "connectfailed" and "timeout".
  HttpLayerLoopbackTest() {
    nwCHostResolveCache::ClearForTesting();
    EXPECT_NE(server_.Listen(), 0);
    context_ = new LoopbackContext;
    holder_ = context_;
    context_->SetFlags(kQoSEventConnectFailed | kQoSEventIdleTimeout);
    EXPECT_EQ(context_->AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_OK);
    layer_ = static_cast<tvIHttpClientExLayer*>(context_->GetTopLayer());
    layer_->SetListener(&listener_, nullptr);
  }
  ~HttpLayerLoopbackTest() override { nwCHostResolveCache::ClearForTesting(); }

  void Fetch(const std::string& target) {
    ASSERT_EQ(layer_->Open(server_.Url(target).c_str()), NW_OK);
    ASSERT_EQ(layer_->SendGET(), NW_OK);
  }

  platform::MessageLoop loop_;
  ScriptedHttpServer server_;
  LoopbackContext* context_ = nullptr;
  tvSmartPtr holder_;
  tvIHttpClientExLayer* layer_ = nullptr;
  Listener listener_;
};

// The server serves the path with %20, so the request for "a b.bin" must go out with the space
// percent-encoded. The Host header is the bare address, with no port.
TEST_F(HttpLayerLoopbackTest, WholeResponseWithRequestAsSent) {
  const std::string body(100000, 'b');
  server_.ServeFile("/dir/a%20b.bin", body);
  Fetch("/dir/a b.bin");
  ASSERT_TRUE(PumpUntil([&] { return listener_.calls.find("complete;") != std::string::npos; }));
  EXPECT_EQ(listener_.calls, "connected;header;data;complete;");
  EXPECT_EQ(listener_.body, body);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("Host"), "127.0.0.1");
  EXPECT_EQ(server_.requests()[0].Header("Connection"), "Keep-Alive");
}

// The head announces 10 bytes, then the server closes: the header is reported, but there is no
// data and no complete.
TEST_F(HttpLayerLoopbackTest, CloseRightAfterTheHead) {
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true));
  Fetch("/f");
  ASSERT_TRUE(PumpUntil([&] { return listener_.closed; }));
  EXPECT_EQ(listener_.calls, "connected;header;closed;");
}

// Only the 5 bytes that Content-Length announces reach the body. The extra bytes after them and
// the later "MORE" do not.
TEST_F(HttpLayerLoopbackTest, BodyLongerThanContentLengthIsCutAtTheLength) {
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true).Then("MORE"));
  Fetch("/f");
  ASSERT_TRUE(PumpUntil([&] { return listener_.closed; }));
  EXPECT_EQ(listener_.body, "hello");
  EXPECT_EQ(listener_.calls, "connected;header;data;complete;closed;");
}

// A head of more than 80000 bytes that never ends is dropped before any header callback.
TEST_F(HttpLayerLoopbackTest, EndlessHeadIsRefused) {
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nX: " + std::string(80000, 'x')));
  Fetch("/f");
  ASSERT_TRUE(PumpUntil([&] { return listener_.closed; }));
  EXPECT_EQ(listener_.calls, "connected;closed;");
}

// The chunked reply's head is reported, but none of its body reaches the listener before the
// close.
TEST_F(HttpLayerLoopbackTest, ChunkedReplyShowsItsHeadAndRefusesItsBody) {
  server_.On("/f", HttpReply::Status(200, "OK", "5\r\nhello\r\n0\r\n\r\n", {"Transfer-Encoding: chunked"}));
  Fetch("/f");
  ASSERT_TRUE(PumpUntil([&] { return listener_.closed; }));
  EXPECT_EQ(listener_.calls, "connected;header;closed;");
  EXPECT_EQ(listener_.body, "");
}

// The time-out is raised by hand and is reported at once. The layer does not close by itself; the
// close only comes from context_->Close().
TEST_F(HttpLayerLoopbackTest, StalledReplyEndsByTheIdleTimeOut) {
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab").Then("cd", true));
  Fetch("/f");
  ASSERT_TRUE(PumpUntil([&] { return listener_.body == "ab"; }));
  // The connection's idle time-out passes while the rest is held back; the caller closes.
  context_->RaiseEvent(kQoSEventIdleTimeout);
  EXPECT_EQ(listener_.calls, "connected;header;data;timeout;");
  context_->Close();
  EXPECT_EQ(listener_.calls, "connected;header;data;timeout;closed;");
  // The server sees connection 0 closed by the client.
  EXPECT_TRUE(PumpUntil([&] { return server_.PeerClosed(0); }));
}

TEST_F(HttpLayerLoopbackTest, HeldPieceArrivesAfterRelease) {
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab").Then("cd", true));
  Fetch("/f");
  ASSERT_TRUE(PumpUntil([&] { return listener_.body == "ab"; }));
  // Release sends the held "cd", which completes the 4-byte body.
  server_.Release();
  ASSERT_TRUE(PumpUntil([&] { return listener_.calls.find("complete;") != std::string::npos; }));
  EXPECT_EQ(listener_.body, "abcd");
}

// No route is set for "/missing", so the server answers 404. The layer still completes and keeps
// the status code for GetStatusCode.
TEST_F(HttpLayerLoopbackTest, NotFoundIsReportedWithItsStatus) {
  Fetch("/missing");
  ASSERT_TRUE(PumpUntil([&] { return listener_.calls.find("complete;") != std::string::npos; }));
  uint32_t status = 0;
  layer_->GetStatusCode(&status);
  EXPECT_EQ(status, 404u);
}

TEST_F(HttpLayerLoopbackTest, RefusedConnectReportsFailureThenClose) {
  uint16_t port = server_.port();
  server_.StopListening();
  ASSERT_EQ(layer_->Open(("http://127.0.0.1:" + std::to_string(port) + "/f").c_str()), NW_OK);
  // Checked without pumping: the refused connect is reported inside Open.
  EXPECT_EQ(listener_.calls, "connectfailed;closed;");
}

TEST(ScriptedHttpServerTest, CountsConnectionsAndPeakConcurrency) {
  platform::MessageLoop loop;
  ScriptedHttpServer server;
  ASSERT_NE(server.Listen(), 0);
  // Each client gets the head, then waits on the held "x". The server counts all three connections
  // open at once before any is released.
  server.On("/slow", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n").Then("x", true).AndClose());
  Listener listeners[3];
  tvSmartPtr holders[3];
  for (int i = 0; i < 3; ++i) {
    auto* context = new LoopbackContext;
    holders[i] = context;
    context->AddLayer(CLSID_nwCHttpClientExLayer, 0);
    auto* layer = static_cast<tvIHttpClientExLayer*>(context->GetTopLayer());
    layer->SetListener(&listeners[i], nullptr);
    ASSERT_EQ(layer->Open(server.Url("/slow").c_str()), NW_OK);
    layer->SendGET();
  }
  ASSERT_TRUE(PumpUntil([&] { return server.requests().size() == 3; }));
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_EQ(server.open_connections(), 3);
  // Release sends each held "x" and closes, so all three connections end and the peak stays at 3.
  server.Release();
  ASSERT_TRUE(PumpUntil([&] { return listeners[0].closed && listeners[1].closed && listeners[2].closed; }));
  EXPECT_EQ(server.open_connections(), 0);
  EXPECT_EQ(server.peak_connections(), 3);
  for (const Listener& l : listeners) EXPECT_EQ(l.body, "x");
}

}  // namespace
}  // namespace trxtest
