/*
 * Drives the TLS layer against an in-memory TLS server through a fake connection. A CA is made
 * once per suite and added to the library's certificate store, so the server certificate it signs
 * can be verified. Each test then adds the layer to a fresh connection and reaches the layer's
 * object through its interface. Exchange moves wire bytes both ways until neither side has more to
 * send.
 */
#include "Lib_SSL/secure_socket_client_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lib_SSL/tls_test_peer.h"
#include "http/fake_connection.h"

namespace {

class SecureSocketClientLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new tls_test::KeyAndCert;
    tls_test::MakeCa("tls layer CA", ca_);
    ASSERT_EQ(cpSslInitialize(), CP_OK);
    ASSERT_EQ(cpSslAddCertificate("tls layer CA", ca_->CertPem().c_str()), CP_OK);
  }
  static void TearDownTestSuite() {
    cpSslCleanup();
    delete ca_;
  }

  SecureSocketClientLayerTest() {
    connection_.AddLayer(CLSID_nwCSecureSocketClientLayer, 1);
    tvIUnknown* unknown = nullptr;
    connection_.GetLayer(CLSID_nwCSecureSocketClientLayer, &unknown);
    void* stack = nullptr;
    unknown->QueryInterface(IID_nwIQoSNetStack, &stack);
    // The pointer from QueryInterface is cast first to the interface it was asked for and only
    // then down to the class, so the base-to-derived adjustment is applied.
    layer_ = static_cast<nwCSecureSocketClientLayer*>(static_cast<nwIQoSNetStack*>(stack));
    connection_.SetHostName("files.test");
  }

  void Send(const std::string& text) {
    nwDataRef ref{reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())};
    layer_->Send(&ref);
  }

  void Exchange(tls_test::MemoryTlsServer& server) {
    tls_test::ExchangeUntilQuiet(
        server, [&] { return connection_.TakeWire(); }, [&](const std::string& in) { connection_.Receive(in); });
  }

  static tls_test::KeyAndCert* ca_;
  FakeConnection connection_;
  nwCSecureSocketClientLayer* layer_ = nullptr;
};
tls_test::KeyAndCert* SecureSocketClientLayerTest::ca_ = nullptr;

TEST_F(SecureSocketClientLayerTest, SendsQueuedDuringTheHandshakeLeaveInOrderOnlyOnceItIsDone) {
  tls_test::KeyAndCert cert;
  // The certificate is valid from a minute ago to an hour ahead, and its name matches the host
  // name set in the fixture.
  tls_test::MakeServerCert(*ca_, "DNS:files.test", -60, 3600, &cert);
  tls_test::MemoryTlsServer server(cert, *ca_);
  ASSERT_TRUE(layer_->OnConnected());
  Send("first;");
  Send("second");
  // A drained socket during the handshake must not push queued plaintext out early.
  EXPECT_TRUE(layer_->OnSendDrained());
  EXPECT_EQ(layer_->queued_sends(), 2u);
  // Completing the handshake inside this exchange is what flushes the two queued sends, in the
  // order they were made.
  Exchange(server);
  ASSERT_TRUE(layer_->handshake_done());
  EXPECT_EQ(layer_->queued_sends(), 0u);
  EXPECT_EQ(server.received(), "first;second");
  EXPECT_TRUE(layer_->OnSendDrained());
  Send("!");
  Exchange(server);
  EXPECT_EQ(server.received(), "first;second!");
}

TEST_F(SecureSocketClientLayerTest, RefusedHostClosesAtConnect) {
  connection_.SetHostName("");
  EXPECT_FALSE(layer_->OnConnected());
  EXPECT_TRUE(connection_.closed());
  EXPECT_FALSE(layer_->has_session());
}

TEST_F(SecureSocketClientLayerTest, GarbageFromThePeerClosesTheConnection) {
  ASSERT_TRUE(layer_->OnConnected());
  // The client's first handshake bytes are thrown away, so the server never answers them.
  connection_.TakeWire();
  connection_.Receive(std::string(64, '\x17'));
  EXPECT_TRUE(connection_.closed());
  EXPECT_FALSE(layer_->has_session());
}

TEST_F(SecureSocketClientLayerTest, ReceiveWithoutASessionFails) {
  // No OnConnected came first, so there is no session to take the bytes.
  connection_.Receive("x");
  EXPECT_TRUE(connection_.closed());
}

}  // namespace
