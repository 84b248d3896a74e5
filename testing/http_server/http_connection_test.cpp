// The HTTP layer on a real connection (cpCQoSContext, manager, socket window, fake clock)
// against the scripted server: what only a real connection does, such as the idle time-out.
#include <gtest/gtest.h>

#include <string>

#include "connection/connection_test_util.h"
#include "http/http_client_layer.h"
#include "resolve/host_resolve_cache.h"
#include "testing/http_server/recording_listener.h"
#include "testing/http_server/scripted_http_server.h"
#include "testing/wire/frame_server.h"

namespace {

using trxtest::HttpReply;
using trxtest::PumpUntil;
using trxtest::ScriptedHttpServer;

using Session = trxtest::RecordingHttpListener;

// The host-resolve cache is cleared before and after each test, so no entry from one test reaches
// another.
class HttpConnectionTest : public conntest::ReactorFixture {
 protected:
  HttpConnectionTest() {
    nwCHostResolveCache::ClearForTesting();
    EXPECT_NE(server_.Listen(), 0);
  }
  ~HttpConnectionTest() override { nwCHostResolveCache::ClearForTesting(); }

  // Opens a connection with the connect-failed and idle time-out events, adds the HTTP layer, then
  // opens the URL and sends GET. session_.connection keeps the connection so a test can close it.
  tvIHttpClientExLayer* Start(const std::string& url, uint32_t idle_periods) {
    connection_ = NewConnection();
    auto* q = connection_.As<tvIQoSContext>();
    EXPECT_EQ(q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr), CP_OK);
    // The idle time-out is a count of fake-clock periods, advanced by RunPeriods.
    q->SetOption(kQoSOptionIdleTimeout, &idle_periods);
    EXPECT_EQ(q->AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_OK);
    auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer());
    session_.connection = q;
    layer->SetListener(&session_, nullptr);
    EXPECT_EQ(layer->Open(url.c_str()), NW_OK);
    layer->SendGET();
    return layer;
  }

  ScriptedHttpServer server_;
  tvSmartPtr connection_;
  Session session_;
};

// With 2 idle periods and the body's last two bytes held back, one period passes without a
// time-out. By three more periods, the time-out has fired and the connection is closed.
TEST_F(HttpConnectionTest, StallEndsByTheIdleTimeOut) {
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab").Then("cd", true));
  Start(server_.Url("/f"), 2);
  ASSERT_TRUE(PumpUntil([&] { return session_.body == "ab"; }));
  RunPeriods(1);
  EXPECT_EQ(session_.calls, "connected;header;data;");
  RunPeriods(3);
  EXPECT_EQ(session_.calls, "connected;header;data;timeout;closed;");
  EXPECT_EQ(State(connection_), kQoSStateClosed);
}

// Once the server stops listening, its old port refuses the connect.
TEST_F(HttpConnectionTest, RefusedConnectReachesTheListener) {
  uint16_t port = server_.port();
  server_.StopListening();
  Start("http://127.0.0.1:" + std::to_string(port) + "/f", 2);
  ASSERT_TRUE(PumpUntil([&] { return session_.calls.find("closed;") != std::string::npos; }));
  EXPECT_EQ(session_.calls, "connectfailed;closed;");
}

TEST_F(HttpConnectionTest, WholeFileThenACloseInTheMiddleOfTheBody) {
  server_.ServeFile("/f.bin", std::string(300000, 'z'));
  Start(server_.Url("/f.bin"), 5);
  ASSERT_TRUE(PumpUntil([&] { return session_.calls.find("complete;") != std::string::npos; }));
  EXPECT_EQ(session_.body.size(), 300000u);
  server_.On("/cut", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true));
  // The first connection is closed and the session reset, so the second request's calls start
  // empty.
  session_.connection->Close();
  session_ = Session();
  Start(server_.Url("/cut"), 5);
  ASSERT_TRUE(PumpUntil([&] { return session_.calls.find("closed;") != std::string::npos; }));
  // Only 3 of the 10 announced body bytes arrive before the server closes, so "complete" never
  // appears. The server counts two connections, one per request.
  EXPECT_EQ(session_.calls, "connected;header;data;closed;");
  EXPECT_EQ(session_.body, "abc");
  EXPECT_EQ(server_.accepted(), 2);
}

}  // namespace
