// Real fetches over HTTPS from nginx on loopback: the in-memory download and the size check
// through the TLS layer, trusting the fixture's test CA.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/content_length_checker_event_listener.h"
#include "core/data_download_session_event_listener.h"
#include "data/content_length_checker.h"
#include "data/data_test_util.h"
#include "data/data_download_session.h"
#include "dllib.h"
#include "testing/nginx/nginx_suite.h"
#include "testing/wire/frame_server.h"

namespace {

using trxtest::PumpUntil;

// Each report is appended to `events` as text, so a test can wait for the first report and then
// compare the whole string, and any second report would show up in it.
struct Listener : IDataDownloadSessionEventListener, IContentLengthCheckerEventListener {
  void OnDataComplete(const void* data, uint64_t length) override {
    events += "complete;";
    // Copies the delivered bytes so the test can compare them with what nginx served.
    body.assign(static_cast<const char*>(data), length);
  }
  void OnDataError(uint32_t reason) override { events += "error" + std::to_string(reason) + ";"; }
  void OnDataTick() override {}
  void OnSizeCheckComplete(uint64_t total) override { events += "total " + std::to_string(total) + ";"; }
  void OnSizeCheckFail(const char* url) override { events += std::string("fail ") + url + ";"; }
  void OnSizeCheckHostUnreach() override { events += "unreachable;"; }
  std::string events;
  std::string body;
};

// The data fixture keeps the service log in a scratch folder.
class DataNginxTest : public trxtest::NginxSuite<datatest::DataFixture> {
 protected:
  // Nothing is added when nginx does not start. The fixed seed gives the same bytes on every run,
  // and the size works out to 600 * 1024 + 3 = 614403 bytes.
  static void SetUpTestSuite() {
    if (!StartNginx()) return;
    std::mt19937 random(99);
    skin_.resize(600 * 1024 + 3);
    for (char& c : skin_) c = static_cast<char>(random());
    nginx_->AddFile("skin.zip", skin_);
    nginx_->AddFile("files/a.bin", std::string(123457, 'a'));
  }

  static inline std::string skin_;
  Listener listener_;
};

TEST_F(DataNginxTest, InMemoryFetchOverHttps) {
  CDataDownloadSession session;
  session.SetListener(&listener_);
  session.Start(nginx_->HttpsUrl("/skin.zip").c_str());
  // Waits only for the first report. The exact comparison that follows also catches an error
  // reported alongside the completion.
  ASSERT_TRUE(PumpUntil([&] { return !listener_.events.empty(); }, 20000));
  EXPECT_EQ(listener_.events, "complete;");
  // Comparing with == inside EXPECT_TRUE avoids printing two 600 KB binary strings on failure;
  // only the received size is streamed.
  EXPECT_TRUE(listener_.body == skin_) << listener_.body.size();
  uint64_t size = 0;
  EXPECT_EQ(session.GetSize(&size), DL_RESULT_OK);
  EXPECT_EQ(size, skin_.size());
}

TEST_F(DataNginxTest, SizeCheckOverHttpsAndHttp) {
  CContentLengthChecker checker;
  checker.SetListener(&listener_);
  checker.Add(nginx_->HttpsUrl("/skin.zip").c_str());
  // One entry holds two addresses joined by "|". The expected events contain no "fail", so the
  // /missing address added no failure.
  checker.Add((nginx_->HttpUrl("/files/a.bin") + "|" + nginx_->HttpUrl("/missing")).c_str());
  checker.Start();
  ASSERT_TRUE(PumpUntil([&] { return !listener_.events.empty(); }, 20000));
  // The expected total is 614403 + 123457 = 737860.
  EXPECT_EQ(listener_.events, "total " + std::to_string(skin_.size() + 123457) + ";");
}

}  // namespace
