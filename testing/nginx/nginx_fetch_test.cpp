// One URL fetched through a real connection (cpCQoSContext, its manager and socket window), the
// HTTP layer and, for https, the TLS layer, from nginx on loopback.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Lib_SSL/openssl_session.h"
#include "connection/connection_test_util.h"
#include "http/http_client_layer.h"
#include "testing/http_server/recording_listener.h"
#include "testing/nginx/nginx_suite.h"
#include "testing/wire/frame_server.h"

namespace {

using trxtest::PumpUntil;

struct Fetch : trxtest::RecordingHttpListener {
  uint32_t status = 0;
  uint64_t length = 0;
};

std::string RandomBytes(size_t n) {
  std::mt19937 random(1234);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

class NginxFetchTest : public trxtest::NginxSuite<conntest::ReactorFixture> {
 protected:
  static void SetUpTestSuite() {
    if (!StartNginx()) return;
    file_ = RandomBytes(3 * 1024 * 1024 + 17);  // several socket reads and TLS records
    nginx_->AddFile("dir/a b.bin", file_);
  }

  // Sets a connection up as every download session does, fetches, and closes it.
  void Get(const std::string& url, Fetch* fetch, const char* range = nullptr) {
    tvSmartPtr c = NewConnection();
    auto* q = c.As<tvIQoSContext>();
    ASSERT_EQ(q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr), CP_OK);
    uint32_t idle_periods = 5;
    q->SetOption(kQoSOptionIdleTimeout, &idle_periods);
    ASSERT_EQ(q->AddLayer(CLSID_nwCHttpClientExLayer, 0), CP_OK);
    auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer());
    layer->SetListener(fetch, nullptr);
    ASSERT_EQ(layer->Open(url.c_str()), NW_OK) << url;
    if (range) layer->SetHeader("Range", range);
    layer->SendGET();
    ASSERT_TRUE(PumpUntil([&] { return fetch->done; }, 20000)) << url << " " << fetch->calls;
    layer->GetStatusCode(&fetch->status);
    layer->GetContentLength(&fetch->length);
    layer->SetListener(nullptr, nullptr);
    q->Close();
  }

  static inline std::string file_;
};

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
  EXPECT_EQ(fetch.length, file_.size() - 1048576);
  EXPECT_TRUE(fetch.body == file_.substr(1048576));
}

TEST_F(NginxFetchTest, MissingFileIsA404WithItsHead) {
  for (const std::string& url : {nginx_->HttpUrl("/missing.bin"), nginx_->HttpsUrl("/missing.bin")}) {
    Fetch fetch;
    Get(url, &fetch);
    EXPECT_EQ(fetch.status, 404u) << url;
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

}  // namespace
