// One URL fetched through a real connection (cpCQoSContext, its manager and socket window), the
// HTTP layer and, for https, the TLS layer, from nginx on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "Lib_SSL/openssl_session.h"
#include "connection/connection_test_util.h"
#include "http/http_client_layer.h"
#include "testing/http_server/recording_listener.h"
#include "testing/nginx/nginx_suite.h"
#include "testing/wire/frame_server.h"

namespace {

using trxtest::PumpUntil;

// The recorder, plus the status and content length read from the layer once the fetch is done.
struct Fetch : trxtest::RecordingHttpListener {
  uint32_t status = 0;
  uint64_t length = 0;
};

// Fixed seed, so calls with the same n return the same bytes; each 32-bit draw is cut to one byte.
std::string RandomBytes(size_t n) {
  std::mt19937 random(1234);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

class NginxClientTest : public conntest::ReactorFixture {
 protected:
  // Sets a connection up as every download session does, fetches, and closes it.
  void Get(const std::string& url, Fetch* fetch, const char* range = nullptr) {
    tvSmartPtr c = NewConnection();
    auto* q = c.As<tvIQoSContext>();
    // Opens with the connect-failed and idle time-out events enabled, as a download session's
    // connection is.
    ASSERT_EQ(q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr), CP_OK);
    uint32_t idle_periods = 5;
    q->SetOption(kQoSOptionIdleTimeout, &idle_periods);
    ASSERT_EQ(q->AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_OK);
    auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer());
    layer->SetListener(fetch, nullptr);
    ASSERT_EQ(layer->Open(url.c_str()), NW_OK) << url;
    // The Range header is set after Open and before the request goes out.
    if (range) layer->SetHeader("Range", range);
    layer->SendGET();
    // A failed wait prints the call record, which shows how far the fetch got.
    ASSERT_TRUE(PumpUntil([&] { return fetch->done; }, 20000)) << url << " " << fetch->calls;
    layer->GetStatusCode(&fetch->status);
    layer->GetContentLength(&fetch->length);
    // The listener is detached before the close, so nothing reported during the close reaches
    // fetch, which lives on the caller's stack.
    layer->SetListener(nullptr, nullptr);
    q->Close();
  }
};

class NginxFetchTest : public trxtest::NginxSuite<NginxClientTest> {
 protected:
  static void SetUpTestSuite() {
    // Returns before the file is made when nginx does not come up.
    if (!StartNginx()) return;
    // 3 MiB + 17 = 3,145,745 bytes.
    file_ = RandomBytes(3 * 1024 * 1024 + 17);  // several socket reads and TLS records
    nginx_->AddFile("dir/a b.bin", file_);
  }

  static inline std::string file_;
};

// Requests "bytes=0-", so both schemes answer 206 with the whole file. The listener folds
// successive data calls into one mark, hence a single "data;". The bodies compare with ==, so a
// failure prints only the size.
TEST_F(NginxFetchTest, HttpAndHttpsBodiesMatchByteForByte) {
  for (const std::string& url : {nginx_->HttpUrl("/dir/a b.bin"), nginx_->HttpsUrl("/dir/a b.bin")}) {
    Fetch fetch;
    Get(url, &fetch, "bytes=0-");
    EXPECT_EQ(fetch.calls, "connected;header;data;complete;") << url;
    EXPECT_EQ(fetch.status, 206u) << url;
    EXPECT_EQ(fetch.length, file_.size()) << url;
    EXPECT_TRUE(fetch.body == file_) << url << ": " << fetch.body.size() << " bytes";
  }
}

TEST_F(NginxFetchTest, RangeFromAnOffsetOverHttps) {
  Fetch fetch;
  Get(nginx_->HttpsUrl("/dir/a b.bin"), &fetch, "bytes=1048576-");
  EXPECT_EQ(fetch.status, 206u);
  // 1048576 is 1 MiB: 3,145,745 − 1,048,576 = 2,097,169 bytes remain.
  EXPECT_EQ(fetch.length, file_.size() - 1048576);
  EXPECT_TRUE(fetch.body == file_.substr(1048576));
}

TEST_F(NginxFetchTest, MissingFileIsA404WithItsHead) {
  for (const std::string& url : {nginx_->HttpUrl("/missing.bin"), nginx_->HttpsUrl("/missing.bin")}) {
    Fetch fetch;
    Get(url, &fetch);
    EXPECT_EQ(fetch.status, 404u) << url;
    // Only the start is checked: a 404 still brings a connect and a head, whatever calls follow.
    EXPECT_EQ(fetch.calls.rfind("connected;header;", 0), 0u) << url << " " << fetch.calls;
  }
}

TEST_F(NginxFetchTest, AnAlreadyEncodedPathIsEncodedAgain) {
  // The system's known behaviour: "%20" goes out as "%2520", so the file is not found.
  Fetch fetch;
  Get(nginx_->HttpsUrl("/dir/a%20b.bin"), &fetch);
  EXPECT_EQ(fetch.status, 404u);
}

TEST_F(NginxFetchTest, CertificateForAnotherHostIsRefused) {
  Fetch fetch;
  Get(nginx_->HttpsUrl("/dir/a b.bin", "127.0.0.1"), &fetch);  // the certificate names only localhost
  // There is no "header;": the connection closes before any HTTP reply is read.
  EXPECT_EQ(fetch.calls, "connected;closed;");
  EXPECT_EQ(fetch.body, "");
}

TEST_F(NginxFetchTest, UnknownCaIsRefused) {
  cpSslCleanup();  // forget the test CA: only the system's anchors remain
  cpSslInitialize();
  Fetch fetch;
  Get(nginx_->HttpsUrl("/dir/a b.bin"), &fetch);
  EXPECT_EQ(fetch.calls, "connected;closed;");
  EXPECT_EQ(fetch.body, "");
}

// Another test's server on a port the fixture chose: one that answers every request with its own
// bytes, or one that accepts and never says anything.
class Stranger {
 public:
  // Binds port 0 on loopback, so the kernel picks the port. Any failure leaves port_ at 0, which
  // the test asserts against.
  explicit Stranger(bool answers) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Without the thread, the kernel still completes connections into the backlog, so a client
    // connects and then hears nothing.
    if (answers) thread_ = std::thread([this] { Answer(); });
  }
  ~Stranger() {
    shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Reads once without parsing, answers a fixed 200 with the body "stranger" and closes. It
  // repeats this for each connection until accept fails.
  void Answer() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buffer[1024];
      (void)!recv(c, buffer, sizeof buffer, 0);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nstranger";
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

using NginxStartTest = NginxClientTest;

TEST_F(NginxStartTest, APortAStrangerHoldsIsGivenUpForAnother) {
  struct Case {
    const char* what;
    int taken_pick;  // 0: the HTTP port, 1: the HTTPS port
    bool answers;
  } cases[] = {
      {"HTTP port of a server that answers", 0, true},
      {"HTTPS port of a server that answers", 1, true},
      {"HTTP port of a listener that never answers", 0, false},
  };
  const std::string body = RandomBytes(5000);
  for (const Case& c : cases) {
    Stranger stranger(c.answers);
    ASSERT_NE(stranger.port(), 0) << c.what;
    trxtest::NginxFixture nginx;
    int picks = 0;
    // Start draws two ports per attempt, HTTP then HTTPS. So draw taken_pick of the first attempt
    // is the stranger's port, and every later draw is a free one. The first attempt has to be
    // given up, and a later one runs on free ports.
    nginx.set_port_source([&] { return picks++ == c.taken_pick ? stranger.port() : trxtest::NginxFixture::FreePort(); });
    ASSERT_TRUE(nginx.Start()) << c.what << ": " << nginx.error();
    nginx.AddFile("f.bin", body);
    // The CA exists only once Start made it, so it is registered per case and removed at the end
    // of the case.
    cpSslInitialize();
    cpSslAddCertificate("nginx test CA", nginx.ca_pem().c_str());
    for (const std::string& url : {nginx.HttpUrl("/f.bin"), nginx.HttpsUrl("/f.bin")}) {
      Fetch fetch;
      Get(url, &fetch);
      EXPECT_EQ(fetch.status, 200u) << c.what << " " << url << " " << fetch.calls;
      EXPECT_TRUE(fetch.body == body) << c.what << " " << url << ": " << fetch.body.size() << " bytes";
    }
    cpSslCleanup();
  }
}

TEST_F(NginxStartTest, StartAgainServesTheSameAddressesAfterAStop) {
  trxtest::NginxFixture nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  const std::string body = RandomBytes(5000);
  nginx.AddFile("f.bin", body);
  const std::string http = nginx.HttpUrl("/f.bin"), https = nginx.HttpsUrl("/f.bin");
  nginx.Stop();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nginx.http_port());
  // Connecting to the stopped HTTP port must be refused, because the master and its workers are
  // gone.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "something still serves the stopped port";
  close(fd);
  // StartAgain reuses the ports and the config, so the URLs built before the stop still reach the
  // file.
  ASSERT_TRUE(nginx.StartAgain()) << nginx.error();
  cpSslInitialize();
  cpSslAddCertificate("nginx test CA", nginx.ca_pem().c_str());
  for (const std::string& url : {http, https}) {
    Fetch fetch;
    Get(url, &fetch);
    EXPECT_EQ(fetch.status, 200u) << url << " " << fetch.calls;
    EXPECT_TRUE(fetch.body == body) << url << ": " << fetch.body.size() << " bytes";
  }
  cpSslCleanup();
}

}  // namespace
