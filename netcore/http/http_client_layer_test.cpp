/*
 * Drives the HTTP client layer through FakeConnection, with name resolution answered by
 * AnswerLoopback, and checks what the layer writes to the wire and the order of the calls its
 * listener sees. Recorder turns each listener call into a word in one string, so a whole exchange
 * is compared at once. It also lets a test choose how many bytes to consume, or run code inside a
 * data call. HttpsLayerTest stacks the real TLS layer beneath and shuttles bytes to an in-memory
 * TLS server, whose certificates are signed by a CA made once per suite.
 */
#include "http/http_client_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Lib_SSL/openssl_session.h"
#include "Lib_SSL/secure_socket_client_layer.h"
#include "Lib_SSL/tls_test_peer.h"
#include "collector/garbage_collector.h"
#include "http/fake_connection.h"
#include "http/http_connection_drop.h"
#include "resolve/host_resolve_cache.h"

namespace {

// This is the one address the test resolver gives for every name it accepts; Open's connect target
// is compared against it.
constexpr uint32_t kLoopback = 0x0100007F;

// Refuses only the name "unresolvable", giving no addresses and CP_FAIL; every other name gets the
// single kLoopback address.
tvResult AnswerLoopback(const char* name, std::vector<uint32_t>* addresses) {
  *addresses = std::string(name) == "unresolvable" ? std::vector<uint32_t>{} : std::vector<uint32_t>{kLoopback};
  return addresses->empty() ? CP_FAIL : CP_OK;
}

// Records every call in order; consumes what `consume` says (all by default).
class Recorder : public nwIHttpClientExEventListener {
 public:
  void OnConnected(void* user) override { Log("connected", user); }
  void OnResponseHeader(void* user) override { Log("header", user); }
  // Whatever consume returns goes back to the layer as is, so a test can return bad counts; only a
  // count from 1 to length adds bytes to body. on_data runs after the bytes are recorded, so a
  // Close from it comes after the delivery it answers.
  int32_t OnReceiveData(void* user, const uint8_t* data, uint32_t length) override {
    Log("data " + std::to_string(length), user);
    int32_t c = consume ? consume(length) : static_cast<int32_t>(length);
    if (c > 0 && static_cast<uint32_t>(c) <= length) body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(c));
    if (on_data) on_data();
    return c;
  }
  void OnReceiveComplete(void* user) override { Log("complete", user); }
  void OnSendReady(void* user) override { Log("sendready", user); }
  void OnClosed(void* user) override { Log("closed", user); }
  void OnConnectFailed(void* user) override { Log("connectfailed", user); }
  void OnTimeout(void* user) override { Log("timeout", user); }
  void OnHostUnreachable(void* user) override { Log("unreachable", user); }

  // Tests pass the Recorder itself as the user pointer, so any other pointer fails the
  // expectation.
  void Log(const std::string& what, void* user) {
    EXPECT_EQ(user, this) << what;
    calls += what + ";";
  }

  std::string calls;
  std::string body;
  std::function<int32_t(uint32_t)> consume;
  std::function<void()> on_data;
};

class HttpClientLayerTest : public ::testing::Test {
 protected:
  // Empties the cache and routes resolution through AnswerLoopback, then makes the HTTP layer the
  // top and only layer of connection_.
  HttpClientLayerTest() {
    nwCHostResolveCache::ClearForTesting();
    nwCHostResolveCache::SetResolverForTesting(&AnswerLoopback);
    EXPECT_EQ(connection_.AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_OK);
    layer_ = static_cast<tvIHttpClientExLayer*>(connection_.GetTopLayer());
    layer_->SetListener(&listener_, &listener_);
  }
  // Restores the resolver and empties the cache, so answers cached here do not carry over into
  // other tests.
  ~HttpClientLayerTest() override {
    nwCHostResolveCache::SetResolverForTesting(nullptr);
    nwCHostResolveCache::ClearForTesting();
  }

  // Opens a plain URL, connects, sends the request and drops it from the wire.
  void Start(const char* url = "http://h/f") {
    ASSERT_EQ(layer_->Open(url), NW_OK);
    connection_.Connected();
    layer_->SendGET();
    // With the request removed from the wire, later checks see only what follows it.
    connection_.TakeWire();
  }

  FakeConnection connection_;
  tvIHttpClientExLayer* layer_ = nullptr;
  Recorder listener_;
};

TEST_F(HttpClientLayerTest, OpenConnectsAndSendGetWritesTheRequestOnce) {
  // The host keeps its case in both the Host line and the host name, the explicit port is used,
  // and the space in the path goes out as %20. Without Connected, the listener hears nothing.
  ASSERT_EQ(layer_->Open("http://Cdn.Example:8080/dir/a b.bin"), NW_OK);
  EXPECT_EQ(connection_.connect_calls(), 1);
  EXPECT_EQ(connection_.connected_to().ip, kLoopback);
  EXPECT_EQ(connection_.connected_to().port, 8080);
  EXPECT_EQ(connection_.host(), "Cdn.Example");
  EXPECT_EQ(connection_.flags() & kQoSEventSendDrained, 0u);
  EXPECT_EQ(connection_.layer_count(), 1u);
  EXPECT_EQ(listener_.calls, "");
  EXPECT_EQ(layer_->SetHeader("Range", "bytes=0-"), NW_OK);
  EXPECT_EQ(layer_->SendGET(), NW_OK);
  EXPECT_EQ(connection_.TakeWire(), std::string("GET /dir/a%20b.bin HTTP/1.1\r\nAccept: */*\r\nReferer: ") +
                                        nwHttpReferrerAddress() +
                                        "\r\nAccept-Language: ko\r\nUser-Agent: VaxelClient\r\nRange: bytes=0-\r\n"
                                        "Host: Cdn.Example\r\nConnection: Keep-Alive\r\n\r\n");
  // The second SendGET writes nothing; the TakeWire above already emptied the wire.
  EXPECT_EQ(layer_->SendGET(), NW_OK);
  EXPECT_EQ(connection_.TakeWire(), "");
}

TEST_F(HttpClientLayerTest, FailingOpenCallsNoListenerAndStartsNoConnect) {
  // Each URL is refused before any connect: a missing host or scheme part, another scheme, a host
  // holding a space or a line break, and a name the resolver refuses.
  const char* refused[] = {nullptr, "", "ftp://h/x", "http://", "http:/h", "http://a b/x", "http:///x",
                           "http://h\r\nX: y/", "http://unresolvable/x"};
  for (const char* url : refused) EXPECT_EQ(layer_->Open(url), NW_FAIL) << (url ? url : "null");
  // A host of 254 characters is refused as well.
  const std::string too_long = "http://" + std::string(254, 'a') + "/";
  EXPECT_EQ(layer_->Open(too_long.c_str()), NW_FAIL);
  EXPECT_EQ(connection_.connect_calls(), 0);
  EXPECT_EQ(listener_.calls, "");
}

TEST_F(HttpClientLayerTest, SetHeaderRefusesEmptyTextsAndLineBreaks) {
  EXPECT_EQ(layer_->SetHeader(nullptr, "v"), NW_FAIL);
  EXPECT_EQ(layer_->SetHeader("N", nullptr), NW_FAIL);
  EXPECT_EQ(layer_->SetHeader("", "v"), NW_FAIL);
  EXPECT_EQ(layer_->SetHeader("N", ""), NW_FAIL);
  // Without this refusal, the CR LF in the value would add a header line of its own.
  EXPECT_EQ(layer_->SetHeader("Range", "bytes=0-\r\nX-Evil: 1"), NW_FAIL);
  EXPECT_EQ(layer_->SetHeader("X\nY", "v"), NW_FAIL);
}

TEST_F(HttpClientLayerTest, HeadSplitOverTwoDeliveriesIsParsedOnceAndBodyFollowsAtOnce) {
  Start();
  // The head has not ended yet, so the layer consumes nothing and the fake keeps the bytes
  // pending; the next delivery offers the whole head again.
  connection_.Receive("HTTP/1.1 200 OK\r\nContent-Le");
  EXPECT_EQ(listener_.calls, "connected;");
  // The head ends inside this delivery, and the four body bytes after it are offered at once.
  connection_.Receive("ngth: 10\r\n\r\n0123");
  EXPECT_EQ(listener_.calls, "connected;header;data 4;");
  connection_.Receive("456789");
  // Ten of the ten announced bytes are now delivered, so the completion follows the second data
  // call.
  EXPECT_EQ(listener_.calls, "connected;header;data 4;data 6;complete;");
  EXPECT_EQ(listener_.body, "0123456789");
  uint32_t status = 0;
  uint64_t length = 0;
  layer_->GetStatusCode(&status);
  layer_->GetContentLength(&length);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(length, 10u);
}

TEST_F(HttpClientLayerTest, BytesBeyondContentLengthNeverReachTheListener) {
  Start();
  // Only the 4 announced bytes are offered. Once received reaches 4, the layer consumes EXTRA and
  // the later MORE without any listener call, so nothing stays pending.
  connection_.Receive("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA");
  connection_.Receive("MORE");
  EXPECT_EQ(listener_.calls, "connected;header;data 4;complete;");
  EXPECT_EQ(listener_.body, "abcd");
  EXPECT_EQ(connection_.pending(), "");
}

TEST_F(HttpClientLayerTest, PartlyConsumedBytesAreOfferedAgainFirst) {
  Start();
  // The listener consumes 3 of the 10 bytes, then 0 of the remaining 7, then all 7.
  std::vector<int32_t> answers = {3, 0, 7};
  listener_.consume = [&](uint32_t) {
    int32_t c = answers.front();
    answers.erase(answers.begin());
    return c;
  };
  connection_.Receive("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(listener_.calls, "connected;header;data 10;data 7;");
  EXPECT_EQ(static_cast<nwCHttpClientExLayer*>(layer_)->received(), 3);
  EXPECT_EQ(connection_.pending(), "3456789");
  // An empty delivery still offers the 7 pending bytes again; taking them brings received to 10
  // and triggers the completion.
  connection_.Receive("");
  EXPECT_EQ(listener_.calls, "connected;header;data 10;data 7;data 7;complete;");
  EXPECT_EQ(listener_.body, "0123456789");
}

TEST_F(HttpClientLayerTest, RedirectLocationIsDecoded) {
  Start();
  connection_.Receive("HTTP/1.1 302 Found\r\nLocation: http://h/a%20b.bin\r\n\r\n");
  uint32_t status = 0;
  layer_->GetStatusCode(&status);
  EXPECT_EQ(status, 302u);
  tvCString location("untouched");
  // The name may end with its colon, and the value comes back percent-decoded.
  EXPECT_EQ(layer_->GetHeader("Location:", &location), NW_OK);
  EXPECT_STREQ(location, "http://h/a b.bin");
  tvCString none("untouched");
  // A failed lookup leaves the output string as it was.
  EXPECT_EQ(layer_->GetHeader("Content-Type", &none), NW_FAIL);
  EXPECT_STREQ(none, "untouched");
  EXPECT_EQ(layer_->GetHeader("", &none), NW_FAIL);
}

TEST_F(HttpClientLayerTest, WithoutContentLengthTheEndIsTheClose) {
  Start();
  // The value follows two spaces, and the expected calls show that no length is taken from it:
  // nothing is capped, no completion comes, and only the close ends the body.
  connection_.Receive("HTTP/1.1 200 OK\r\nContent-Length:  10\r\n\r\nabc");
  connection_.Receive("def");
  connection_.Close();
  EXPECT_EQ(listener_.calls, "connected;header;data 3;data 3;closed;");
}

TEST_F(HttpClientLayerTest, TransferCodedBodiesAreRefusedAfterTheirHeadAndEndlessHeadsClose) {
  // A transfer-coded body is not the file's bytes: the head still tells the status (a redirect,
  // a 416), but no body byte and no completion may reach the listener.
  struct Case {
    const char* what;
    std::vector<std::string> deliveries;
    const char* calls;
    const char* body;
    uint32_t status;
  } cases[] = {
      {"chunked 200, body with the head", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       "header;closed;", "", 200},
      {"chunked 200, body later",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"}, "header;closed;", "", 200},
      {"gzip coding with a length", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
       "header;closed;", "", 200},
      {"chunked 302", {"HTTP/1.1 302 Found\r\nLocation: http://h/g\r\nTransfer-Encoding: chunked\r\n\r\n"}, "header;", "",
       302},
      {"identity coding is no coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"},
       "header;data 3;complete;", "abc", 200},
      {"endless head", {"HTTP/1.1 200 OK\r\n" + std::string(kHttpMaxHeadBytes, 'x')}, "closed;", "", 0},
  };
  // Each case gets a fresh connection that is never connected, so no "connected;" word appears.
  for (const Case& c : cases) {
    FakeConnection connection;
    connection.AddLayer(CLSID_nwCHttpClientExLayer, 0);
    auto* layer = static_cast<tvIHttpClientExLayer*>(connection.GetTopLayer());
    Recorder listener;
    layer->SetListener(&listener, &listener);
    ASSERT_EQ(layer->Open("http://h/f"), NW_OK);
    layer->SendGET();
    // The endless head reaches kHttpMaxHeadBytes without an end, so the layer returns -1, Receive
    // closes the connection, and the status stays 0.
    for (const std::string& bytes : c.deliveries) connection.Receive(bytes);
    EXPECT_EQ(listener.calls, c.calls) << c.what;
    // The connection must be closed exactly when the expected calls hold a close. The chunked 302
    // carries no body byte, so its connection stays open.
    EXPECT_EQ(connection.closed(), std::string(c.calls).find("closed") != std::string::npos) << c.what;
    EXPECT_EQ(listener.body, c.body) << c.what;
    uint32_t status = 0;
    layer->GetStatusCode(&status);
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST_F(HttpClientLayerTest, ListenerResultsOutsideTheOfferedLengthCloseTheConnection) {
  // -1 is negative, and 5 and 11 both exceed the 4 offered bytes. Each value makes the layer
  // return -1, and Receive then closes the connection.
  for (int32_t bad : {-1, 5, 11}) {
    FakeConnection connection;
    connection.AddLayer(CLSID_nwCHttpClientExLayer, 0);
    auto* layer = static_cast<tvIHttpClientExLayer*>(connection.GetTopLayer());
    Recorder listener;
    listener.consume = [bad](uint32_t) { return bad; };
    layer->SetListener(&listener, &listener);
    ASSERT_EQ(layer->Open("http://h/f"), NW_OK);
    // Only 4 bytes are offered although 10 arrive: 5 is already beyond what was offered.
    connection.Receive("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123456789");
    EXPECT_TRUE(connection.closed()) << bad;
    // No complete appears: a rejected count is never added to received.
    EXPECT_EQ(listener.calls, "header;data 4;closed;") << bad;
  }
}

TEST_F(HttpClientLayerTest, NothingReachesTheListenerAfterItClosesFromInsideAData) {
  Start();
  // Closing inside the data call clears the layer's listener first. The completion due after these
  // 4 bytes is therefore skipped, and the closed call is the last one.
  listener_.on_data = [&] { connection_.Close(); };
  connection_.Receive("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd");
  // Receive ignores this input because the connection is closed.
  connection_.Receive("more");
  EXPECT_EQ(listener_.calls, "connected;header;data 4;closed;");
}

TEST_F(HttpClientLayerTest, ConnectionEventsReachTheListenerInOrder) {
  ASSERT_EQ(layer_->Open("http://h/f"), NW_OK);
  connection_.HostUnreachable();
  connection_.Notify(kQoSEventConnectFailed);
  connection_.Notify(kQoSEventIdleTimeout);
  // The send-drained notice produces no listener call, and the idle timeout after Close finds the
  // listener already cleared.
  connection_.Notify(kQoSEventSendDrained);
  connection_.Close();
  connection_.Notify(kQoSEventIdleTimeout);
  EXPECT_EQ(listener_.calls, "unreachable;connectfailed;timeout;closed;");
}

TEST_F(HttpClientLayerTest, HttpsAddsTheTlsLayerOnceBelow) {
  ASSERT_EQ(layer_->Open("https://h/f"), NW_OK);
  // The second Open finds the TLS layer already stacked and adds none.
  ASSERT_EQ(layer_->Open("https://h/g"), NW_OK);
  ASSERT_EQ(connection_.layer_count(), 2u);
  EXPECT_EQ(connection_.layer_id(0), CLSID_nwCHttpClientExLayer);
  // The TLS layer sits at the bottom, under the HTTP layer. The URL names no port, so the https
  // connect goes to 443.
  EXPECT_EQ(connection_.layer_id(1), CLSID_nwCSecureSocketClientLayer);
  EXPECT_EQ(connection_.connected_to().port, 443);
}

// A session drops its connection from inside the connection's own callbacks: nothing the close
// raises may reach the session again, a connection that is closing already is not closed twice,
// and the collector keeps it alive past the call.
TEST_F(HttpClientLayerTest, DroppedConnectionIsDetachedClosedWhenAskedAndCollected) {
  // close is passed to nwDropHttpConnection, and closed_after says whether the connection must be
  // closed afterwards.
  struct Case {
    bool close;
    bool closed_after;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.close);
    FakeConnection connection;
    ASSERT_EQ(connection.AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_OK);
    Recorder listener;
    static_cast<tvIHttpClientExLayer*>(connection.GetTopLayer())->SetListener(&listener, &listener);
    ASSERT_EQ(static_cast<tvIHttpClientExLayer*>(connection.GetTopLayer())->Open("http://h/f"), NW_OK);
    connection.Connected();
    // The fake's Release deletes nothing, so this holder can wrap an object on the stack.
    tvSmartPtr holder(&connection);
    int32_t kept = tvCGarbageCollector::Instance()->GetCount();

    nwDropHttpConnection(holder, c.close);
    EXPECT_FALSE(holder);
    EXPECT_EQ(connection.closed(), c.closed_after);
    // The drop empties the holder and hands the connection to the collector, which now counts one
    // more object.
    EXPECT_EQ(tvCGarbageCollector::Instance()->GetCount(), kept + 1);
    connection.Close();
    // The later Close must not reach the listener again, so no closed word follows.
    EXPECT_EQ(listener.calls, "connected;");

    nwDropHttpConnection(holder, c.close);  // an empty holder is left alone
    EXPECT_EQ(tvCGarbageCollector::Instance()->GetCount(), kept + 1);
    // Lets go of the collected connection while it still lives.
    tvCGarbageCollector::DestroyInstance();
    tvCGarbageCollector::CreateInstance();
  }
}

// HTTPS through the real TLS layer, against an in-memory TLS server.
class HttpsLayerTest : public HttpClientLayerTest {
 protected:
  // Runs once for the suite: it makes the CA that signs every server certificate and registers it
  // with the TLS library as a trusted certificate.
  static void SetUpTestSuite() {
    ca_ = new tls_test::KeyAndCert;
    tls_test::MakeCa("layer test CA", ca_);
    ASSERT_EQ(cpSslInitialize(), CP_OK);
    ASSERT_EQ(cpSslAddCertificate("layer test CA", ca_->CertPem().c_str()), CP_OK);
  }
  static void TearDownTestSuite() {
    cpSslCleanup();
    delete ca_;
  }

  // Shuttles bytes both ways: what the layers wrote goes to the server, and the server's answer is
  // fed back through Receive, until neither side has more.
  void Exchange(tls_test::MemoryTlsServer& server) {
    tls_test::ExchangeUntilQuiet(
        server, [&] { return connection_.TakeWire(); }, [&](const std::string& in) { connection_.Receive(in); });
  }

  static tls_test::KeyAndCert* ca_;
};
tls_test::KeyAndCert* HttpsLayerTest::ca_ = nullptr;

TEST_F(HttpsLayerTest, RequestGoesOutEncryptedAfterTheHandshakeAndTheBodyComesUp) {
  tls_test::KeyAndCert cert;
  tls_test::MakeServerCert(*ca_, "DNS:files.test", -60, 3600, &cert);
  tls_test::MemoryTlsServer server(cert, *ca_);
  ASSERT_EQ(layer_->Open("https://files.test/a.bin"), NW_OK);
  // The request is held back, so nothing reaches the wire before the connection is up.
  layer_->SendGET();  // before the connection is even up
  EXPECT_EQ(connection_.TakeWire(), "");
  connection_.Connected();
  EXPECT_EQ(listener_.calls, "connected;");  // told at once, before the handshake is done
  // The handshake runs first, and then the held request goes out encrypted.
  Exchange(server);
  ASSERT_TRUE(server.handshake_done());
  EXPECT_EQ(server.server_name(), "files.test");
  EXPECT_EQ(server.received().rfind("GET /a.bin HTTP/1.1\r\n", 0), 0u) << server.received();
  EXPECT_NE(server.received().find("Host: files.test\r\n"), std::string::npos);

  server.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab");
  server.Write("cdef");
  Exchange(server);
  // Each server write comes up as its own data call, first 2 bytes, then 4.
  EXPECT_EQ(listener_.calls, "connected;header;data 2;data 4;complete;");
  EXPECT_EQ(listener_.body, "abcdef");
}

TEST_F(HttpsLayerTest, DecryptedBytesKeptAboveComeBackFirstWithEachRecord) {
  tls_test::KeyAndCert cert;
  tls_test::MakeServerCert(*ca_, "DNS:files.test", -60, 3600, &cert);
  tls_test::MemoryTlsServer server(cert, *ca_);
  ASSERT_EQ(layer_->Open("https://files.test/a.bin"), NW_OK);
  layer_->SendGET();
  connection_.Connected();
  Exchange(server);
  // Keeps nothing until 9 bytes are there, then takes 7; the last 2 wait for the final record.
  listener_.consume = [](uint32_t n) { return n == 9 ? 7 : n == 5 ? 5 : 0; };
  server.Write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nabc");
  server.Write("def");
  server.Write("ghi");
  server.Write("jkl");
  Exchange(server);
  EXPECT_EQ(listener_.calls, "connected;header;data 3;data 6;data 9;data 2;data 5;complete;");
  EXPECT_EQ(listener_.body, "abcdefghijkl");
}

TEST_F(HttpsLayerTest, AnUnverifiedServerClosesTheConnectionBeforeAnyRequestByte) {
  tls_test::KeyAndCert cert;
  // The certificate names other.test, while the URL names files.test.
  tls_test::MakeServerCert(*ca_, "DNS:other.test", -60, 3600, &cert);
  tls_test::MemoryTlsServer server(cert, *ca_);
  ASSERT_EQ(layer_->Open("https://files.test/a.bin"), NW_OK);
  layer_->SendGET();
  connection_.Connected();
  Exchange(server);
  EXPECT_TRUE(connection_.closed());
  // The request held since SendGET never left the client.
  EXPECT_EQ(server.received(), "");
  EXPECT_EQ(listener_.calls, "connected;closed;");
}

TEST_F(HttpsLayerTest, ClosingFromInsideTheDecryptedDeliveryEndsTheSessionAfterTheCall) {
  tls_test::KeyAndCert cert;
  tls_test::MakeServerCert(*ca_, "DNS:files.test", -60, 3600, &cert);
  tls_test::MemoryTlsServer server(cert, *ca_);
  ASSERT_EQ(layer_->Open("https://files.test/a.bin"), NW_OK);
  layer_->SendGET();
  connection_.Connected();
  Exchange(server);
  // The close happens inside the first data call, so cdef never comes up and no completion
  // follows.
  listener_.on_data = [&] { connection_.Close(); };
  server.Write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab");
  server.Write("cdef");
  Exchange(server);
  EXPECT_EQ(listener_.calls, "connected;header;data 2;closed;");
  void* tls = nullptr;
  tvIUnknown* unknown = nullptr;
  ASSERT_EQ(connection_.GetLayer(CLSID_nwCSecureSocketClientLayer, &unknown), CP_OK);
  ASSERT_EQ(unknown->QueryInterface(IID_nwIQoSNetStack, &tls), NW_OK);
  // After the close, the TLS layer holds no session.
  EXPECT_FALSE(static_cast<nwCSecureSocketClientLayer*>(static_cast<nwIQoSNetStack*>(tls))->has_session());
}

}  // namespace
