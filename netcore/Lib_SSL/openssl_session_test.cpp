/*
 * Drives sessions against an in-memory TLS server by hand. Client gathers what the session sends
 * in to_server; the test feeds that to the server and pumps it, and the server's output comes back
 * through Client::Receive. The suite starts the library once, with a freshly made test CA as an
 * extra anchor, and cleans up at the end. Cases cover a verified exchange with SNI, an IP literal
 * without SNI, certificates that must be refused, unsafe host names, stale errors on the thread's
 * queue, a session outliving a cleanup, bad PEM input, and creating without a started library.
 */
#include "Lib_SSL/openssl_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <thread>
#include <vector>

#include "Lib_SSL/tls_test_peer.h"

namespace {

using tls_test::KeyAndCert;
using tls_test::MemoryTlsServer;

// The client side as a layer drives it: bytes received wait in a buffer and are offered again,
// first, with the next bytes, for as long as the session takes some.
struct Client {
  COpenSSLSession* session = nullptr;
  // Encrypted bytes the session produced, waiting to be fed to the server.
  std::vector<uint8_t> to_server;
  // Received bytes the session has not taken yet; they are offered first next time.
  std::vector<uint8_t> pending;
  bool handshake_done = false;
  std::string decrypted;
  int decrypted_calls = 0;
  // Counts the calls into the session that Receive makes.
  int offers = 0;

  ~Client() {
    if (session) cpSslDestroy(session);
  }

  // The session's callbacks; user is the Client that Create registered.
  static void SendEncrypted(const uint8_t* d, uint32_t n, void* user) {
    auto* c = static_cast<Client*>(user);
    c->to_server.insert(c->to_server.end(), d, d + n);
  }
  static void HandshakeDone(void* user) { static_cast<Client*>(user)->handshake_done = true; }
  static void DecryptedData(const uint8_t* d, uint32_t n, void* user) {
    auto* c = static_cast<Client*>(user);
    c->decrypted.append(reinterpret_cast<const char*>(d), n);
    ++c->decrypted_calls;
  }

  tvResult Create(const char* host) {
    cpSslCallbacks callbacks;
    callbacks.user = this;
    callbacks.SendEncrypted = &SendEncrypted;
    callbacks.HandshakeDone = &HandshakeDone;
    callbacks.DecryptedData = &DecryptedData;
    return cpSslCreate(&session, callbacks, host);
  }

  // False when the session failed.
  bool Receive(const std::vector<uint8_t>& bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    // Offers bytes until the session takes none, which means it needs more than pending holds.
    // When HandshakeDone fires inside cpSslHandshake, the next pass uses cpSslRead on the bytes
    // that follow. Two records arriving together take two passes, one per record.
    while (!pending.empty()) {
      uint32_t taken = 0;
      ++offers;
      tvResult r = handshake_done ? cpSslRead(session, pending.data(), static_cast<uint32_t>(pending.size()), &taken)
                                  : cpSslHandshake(session, pending.data(), static_cast<uint32_t>(pending.size()), &taken);
      if (tvFailed(r)) return false;
      // Without this break, a session waiting for more bytes would be offered the same bytes
      // forever.
      if (taken == 0) break;
      pending.erase(pending.begin(), pending.begin() + taken);
    }
    return true;
  }
};

// Runs the handshake to its end; false when either side failed.
bool Handshake(Client& client, MemoryTlsServer& server) {
  // Runs up to ten rounds of client flight to server and server reply to client, stopping once the
  // client reports a verified end. The client's last flight comes out of that same final call, so
  // one more feed and pump lets the server finish too, and both sides must report done.
  if (tvFailed(cpSslStartHandshake(client.session))) return false;
  for (int round = 0; round < 10 && !client.handshake_done; ++round) {
    server.Feed(client.to_server.data(), client.to_server.size());
    client.to_server.clear();
    server.Pump();
    if (server.failed()) return false;
    if (!client.Receive(server.TakeOutput())) return false;
  }
  server.Feed(client.to_server.data(), client.to_server.size());
  client.to_server.clear();
  server.Pump();
  return client.handshake_done && server.handshake_done();
}

class OpenSslSessionTest : public ::testing::Test {
 protected:
  // Runs once before the suite. The CA is made before the library starts, so it can be added as an
  // anchor right after.
  static void SetUpTestSuite() {
    ca_ = new KeyAndCert;
    tls_test::MakeCa("test CA", ca_);
    ASSERT_EQ(cpSslInitialize(), CP_OK);
    ASSERT_EQ(cpSslAddCertificate("test CA", ca_->CertPem().c_str()), CP_OK);
  }
  // cpSslCleanup leaves the library stopped for tests outside this suite.
  static void TearDownTestSuite() {
    cpSslCleanup();
    delete ca_;
  }
  static KeyAndCert* ca_;
};
KeyAndCert* OpenSslSessionTest::ca_ = nullptr;

TEST_F(OpenSslSessionTest, RequestAndReplyAfterAVerifiedHandshake) {
  KeyAndCert server_cert;
  // The SAN names localhost. The two numbers are the not_before and not_after offsets, as in the
  // Case table below; the first is negative, so the certificate is already valid.
  tls_test::MakeServerCert(*ca_, "DNS:localhost", -60, 3600, &server_cert);
  MemoryTlsServer server(server_cert, *ca_);
  Client client;
  ASSERT_EQ(client.Create("localhost"), CP_OK);
  ASSERT_TRUE(Handshake(client, server));
  EXPECT_EQ(server.server_name(), "localhost");  // SNI for a name

  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  // The handshake is done, so the write goes out at once through SendEncrypted.
  ASSERT_EQ(cpSslWrite(client.session, reinterpret_cast<const uint8_t*>(request.data()), request.size()), CP_OK);
  server.Feed(client.to_server.data(), client.to_server.size());
  client.to_server.clear();
  server.Pump();
  EXPECT_EQ(server.received(), request);

  // Two records in one buffer: each call decrypts one, the loop makes two calls.
  server.Write("first record;");
  server.Write("second record");
  client.decrypted_calls = 0;
  ASSERT_TRUE(client.Receive(server.TakeOutput()));
  EXPECT_EQ(client.decrypted, "first record;second record");
  EXPECT_EQ(client.decrypted_calls, 2);

  // A record split across two buffers yields nothing until its last byte.
  server.Write("split");
  std::vector<uint8_t> record = server.TakeOutput();
  // Seven bytes hold the five-byte TLS record header and two body bytes. The session takes them
  // all and keeps the partial record inside OpenSSL, so nothing is decrypted until the tail
  // arrives.
  std::vector<uint8_t> head(record.begin(), record.begin() + 7), tail(record.begin() + 7, record.end());
  client.decrypted.clear();
  ASSERT_TRUE(client.Receive(head));
  EXPECT_TRUE(client.pending.empty()) << "a partial record is taken whole";
  EXPECT_EQ(client.decrypted, "");
  ASSERT_TRUE(client.Receive(tail));
  EXPECT_EQ(client.decrypted, "split");
}

TEST_F(OpenSslSessionTest, IpLiteralIsCheckedAgainstIpEntriesAndSentWithoutSni) {
  KeyAndCert server_cert;
  tls_test::MakeServerCert(*ca_, "IP:127.0.0.1", -60, 3600, &server_cert);
  MemoryTlsServer server(server_cert, *ca_);
  Client client;
  ASSERT_EQ(client.Create("127.0.0.1"), CP_OK);
  ASSERT_TRUE(Handshake(client, server));
  EXPECT_EQ(server.server_name(), "");
}

TEST_F(OpenSslSessionTest, RefusedCertificatesFailTheHandshake) {
  KeyAndCert other_ca;
  tls_test::MakeCa("unknown CA", &other_ca);
  // Each case builds a server certificate that verification must refuse, so the handshake fails
  // and HandshakeDone never fires. Two negative offsets make an expired certificate; two positive
  // ones make a certificate that is not yet valid.
  struct Case {
    const char* what;
    const KeyAndCert* issuer;
    const char* san;
    const char* host;
    long not_before;
    long not_after;
  } cases[] = {
      {"unknown CA", &other_ca, "DNS:localhost", "localhost", -60, 3600},
      {"wrong host name", ca_, "DNS:other.test", "localhost", -60, 3600},
      {"wrong address", ca_, "IP:127.0.0.2", "127.0.0.1", -60, 3600},
      {"name certificate for an address", ca_, "DNS:localhost", "127.0.0.1", -60, 3600},
      {"partial wildcard", ca_, "DNS:local*.test", "localhost.test", -60, 3600},
      {"expired", ca_, "DNS:localhost", "localhost", -7200, -3600},
      {"not yet valid", ca_, "DNS:localhost", "localhost", 3600, 7200},
  };
  for (const Case& c : cases) {
    KeyAndCert server_cert;
    tls_test::MakeServerCert(*c.issuer, c.san, c.not_before, c.not_after, &server_cert);
    MemoryTlsServer server(server_cert, *c.issuer);
    Client client;
    // Creation succeeds in every case; the refusal comes only from verification.
    ASSERT_EQ(client.Create(c.host), CP_OK) << c.what;
    EXPECT_FALSE(Handshake(client, server)) << c.what;
    EXPECT_FALSE(client.handshake_done) << c.what;
  }
}

TEST_F(OpenSslSessionTest, UnsafeHostNamesAreRefused) {
  const std::string too_long(254, 'a');
  const std::string longest(253, 'a');
  // Empty text, a space, a tab, a CR LF pair, a control byte and 254 characters are refused; 253
  // characters is the longest name accepted.
  const char* refused[] = {"", "a b", "a\tb", "host\r\nX: y", "\x01", too_long.c_str()};
  for (const char* host : refused) {
    // Set to a non-null value to prove that a failed create writes nullptr.
    COpenSSLSession* session = reinterpret_cast<COpenSSLSession*>(1);
    EXPECT_EQ(cpSslCreate(&session, cpSslCallbacks{}, host), CP_FAIL) << host;
    EXPECT_EQ(session, nullptr);
  }
  COpenSSLSession* session = nullptr;
  EXPECT_EQ(cpSslCreate(&session, cpSslCallbacks{}, nullptr), CP_FAIL);
  ASSERT_EQ(cpSslCreate(&session, cpSslCallbacks{}, longest.c_str()), CP_OK);
  cpSslDestroy(session);
}

TEST_F(OpenSslSessionTest, StaleErrorsOnTheThreadQueueDoNotFailAHealthyConnection) {
  KeyAndCert server_cert;
  tls_test::MakeServerCert(*ca_, "DNS:localhost", -60, 3600, &server_cert);
  MemoryTlsServer server(server_cert, *ca_);
  Client client;
  ASSERT_EQ(client.Create("localhost"), CP_OK);
  // Each raise leaves an error before a step; the step passes only because every session call
  // clears the queue before its OpenSSL call.
  ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);  // left over by some unrelated caller
  ASSERT_TRUE(Handshake(client, server));
  ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
  server.Write("data");
  ASSERT_TRUE(client.Receive(server.TakeOutput()));
  EXPECT_EQ(client.decrypted, "data");
  ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
  EXPECT_EQ(cpSslWrite(client.session, reinterpret_cast<const uint8_t*>("x"), 1), CP_OK);
}

TEST_F(OpenSslSessionTest, ASessionOutlivingTheCleanupKeepsItsBioMethod) {
  Client client;
  ASSERT_EQ(client.Create("localhost"), CP_OK);
  ASSERT_EQ(cpSslStartHandshake(client.session), CP_OK);
  EXPECT_FALSE(client.to_server.empty());  // the client hello went out through the BIO method
  // Cleanup drops the library's use of the BIO method while this session still holds one.
  cpSslCleanup();
  // Destroyed later on another thread: its BIOs still need the method (AddressSanitizer sees
  // a use after free otherwise).
  std::thread([&] {
    // Frees the session's BIOs, which still reach the method; the method is freed here, with the
    // last use.
    cpSslDestroy(client.session);
    client.session = nullptr;
  }).join();
  // The library can be started again in the same process.
  ASSERT_EQ(cpSslInitialize(), CP_OK);
  ASSERT_EQ(cpSslAddCertificate("test CA", ca_->CertPem().c_str()), CP_OK);
  KeyAndCert server_cert;
  tls_test::MakeServerCert(*ca_, "DNS:localhost", -60, 3600, &server_cert);
  MemoryTlsServer server(server_cert, *ca_);
  Client again;
  ASSERT_EQ(again.Create("localhost"), CP_OK);
  EXPECT_TRUE(Handshake(again, server));
}

TEST_F(OpenSslSessionTest, AddCertificateRefusesWhatHoldsNoCertificate) {
  EXPECT_EQ(cpSslAddCertificate(nullptr, "x"), CP_FAIL);
  EXPECT_EQ(cpSslAddCertificate("n", nullptr), CP_FAIL);
  EXPECT_EQ(cpSslAddCertificate("n", "not a certificate"), CP_FAIL);
}

// Outside the fixture the library is not started, so create fails and leaves the pointer null.
TEST(OpenSslSessionNoInitTest, CreateNeedsTheLibraryStarted) {
  COpenSSLSession* session = nullptr;
  EXPECT_EQ(cpSslCreate(&session, cpSslCallbacks{}, "localhost"), CP_FAIL);
  EXPECT_EQ(session, nullptr);
}

}  // namespace
