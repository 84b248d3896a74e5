// Update download sessions on real connections against the scripted HTTP server.
#include "engine/download_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/connection_test_util.h"
#include "engine/download_file.h"
#include "engine/update_codes.h"
#include "resolve/host_resolve_cache.h"
#include "testing/http_server/scripted_http_server.h"
#include "testing/wire/frame_server.h"

namespace {

using trxtest::HttpReply;
using trxtest::PumpUntil;
using trxtest::ScriptedHttpServer;

// Stands in for the file list. It keeps the last body and hash list as strings and returns the
// `answer` the test chose.
class Data : public IDownloadFileEventListener {
 public:
  uint32_t OnManifest(void*, const uint8_t* data, uint64_t size) override {
    got.assign(reinterpret_cast<const char*>(data), size);
    return answer;
  }
  uint32_t OnFile(void*, const std::vector<uint8_t>* hash_list, const uint8_t* data, uint64_t size) override {
    got.assign(reinterpret_cast<const char*>(data), size);
    hash = hash_list ? std::string(hash_list->begin(), hash_list->end()) : "none";
    return answer;
  }
  std::string got, hash;
  uint32_t answer = kUpdateDone;
};

// Stands in for the updater. A run of consecutive progress reports is logged once, because
// ends_with skips repeats. With destroy_inside set, the session is destroyed from inside its own
// completion or error report.
class Updater : public IDownloadSessionEventListener {
 public:
  void OnStart(void* context) override { Log("start", context); }
  void OnComplete(void* context, const DownloadCompletion* r) override {
    Log("complete " + r->url.substr(r->url.rfind('/') + 1) + " " + std::to_string(r->type) + " " +
            std::to_string(r->code),
        context);
    ended = true;
    if (destroy_inside) session.reset();
  }
  void OnError(void* context, uint32_t code) override {
    Log("error " + std::to_string(code), context);
    ended = true;
    if (destroy_inside) session.reset();
  }
  void OnHeader(void* context, const char* url, uint64_t length) override {
    Log("header " + std::string(url).substr(std::string(url).rfind('/') + 1) + " " + std::to_string(length), context);
  }
  void OnProgress(void* context, const char*, uint64_t received) override {
    last_progress = received;
    if (!calls.ends_with("progress;")) Log("progress", context);
  }
  void Log(const std::string& what, void* context) {
    // The session was given itself as context in NewSession, so every report must carry that
    // pointer.
    EXPECT_EQ(context, session.get()) << what;
    calls += what + ";";
  }
  std::unique_ptr<CDownloadSession> session;
  std::string calls;
  uint64_t last_progress = 0;
  bool ended = false;
  bool destroy_inside = false;
};

class DownloadSessionTest : public conntest::ReactorFixture {
 protected:
  DownloadSessionTest() {
    // Clears resolver answers left by earlier tests, and expects Listen to return a nonzero port.
    nwCHostResolveCache::ClearForTesting();
    EXPECT_NE(server_.Listen(), 0);
    NewSession();
  }
  ~DownloadSessionTest() override {
    // The session goes first, while the test resolver is still installed.
    updater_.session.reset();
    nwCHostResolveCache::SetResolverForTesting(nullptr);
    nwCHostResolveCache::ClearForTesting();
  }

  // Replaces the session and clears the log and the ended flag, so each case is judged only on its
  // own reports.
  void NewSession() {
    updater_.session = std::make_unique<CDownloadSession>();
    updater_.session->SetListener(&updater_, updater_.session.get());
    updater_.calls.clear();
    updater_.ended = false;
  }

  // Begins one entry; the session must then be active.
  void Begin(CDownloadFile* file) {
    file->SetListener(&data_, file);
    // Takes a try first, as the updater does before handing an entry to a session.
    ASSERT_TRUE(file->TryAcquire());
    updater_.session->SetFile(file);
    updater_.session->Begin();
    // The session must be active even when the fetch cannot start, since that failure is reported
    // later from a timer.
    EXPECT_TRUE(updater_.session->IsActive());
  }
  // Fetches one entry to the end of its try.
  void Fetch(CDownloadFile* file) {
    Begin(file);
    // Either OnComplete or OnError sets `ended`.
    ASSERT_TRUE(PumpUntil([&] { return updater_.ended; }));
  }
  std::string Url(const std::string& target) const { return server_.Url(target); }

  ScriptedHttpServer server_;
  Updater updater_;
  Data data_;
};

TEST_F(DownloadSessionTest, ManifestIsFetchedWithoutHeaderOrProgressReports) {
  server_.On("/m.xml", HttpReply::Status(200, "OK", "<root/>"));
  CDownloadFile manifest(Url("/m.xml").c_str(), nullptr, nullptr, nullptr);
  data_.answer = kUpdateBadManifest;
  Fetch(&manifest);
  // No header or progress is logged for a manifest, since those are sent only for main data. The
  // two numbers are the entry type and the code chosen through data_.answer.
  EXPECT_EQ(updater_.calls, "start;complete m.xml 2 3;");
  EXPECT_EQ(data_.got, "<root/>");
  EXPECT_FALSE(updater_.session->IsActive());
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/m.xml");
}

TEST_F(DownloadSessionTest, HashListThenMainDataOnOneSessionAsOneTry) {
  const std::string body(300000, 'p');
  server_.On("/e.hash", HttpReply::Status(200, "OK", "HASH"));
  server_.ServeFile("/e.7z", body);
  CDownloadFile file(Url("/e.7z").c_str(), Url("/e.hash").c_str(), "rq", "/x/");
  Fetch(&file);
  // There are two "start" entries because each GET opens its own connection. Only the main data
  // logs a header and progress. The progress reports collapse to one, and the last one equals the
  // full 300000 bytes.
  EXPECT_EQ(updater_.calls, "start;start;header e.7z 300000;progress;complete e.7z 3 0;");
  EXPECT_EQ(updater_.last_progress, 300000u);
  EXPECT_EQ(data_.got, body);
  EXPECT_EQ(data_.hash, "HASH");
  EXPECT_EQ(server_.accepted(), 2);  // a connection per GET

  // The next try of the same entry fetches only the main data.
  ASSERT_FALSE(file.OnTryEnded(false));
  NewSession();
  Fetch(&file);
  EXPECT_EQ(updater_.calls, "start;header e.7z 300000;progress;complete e.7z 3 0;");
  // The third request is for /e.7z alone, because the hash address was cleared and the kept list
  // is reused.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.requests()[2].target, "/e.7z");
}

TEST_F(DownloadSessionTest, ResponsesThatEndTheTryWithAnError) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::string calls;
  } cases[] = {
      {"not found", HttpReply::Status(404, "Not Found", "gone"), "start;error 4;"},
      {"redirect", HttpReply::Status(302, "Found", "", {"Location: http://127.0.0.1:1/x"}), "start;error 4;"},
      {"moved", HttpReply::Status(301, "Moved", "", {"Location: http://127.0.0.1:1/x"}), "start;error 4;"},
      {"no length", HttpReply::Raw("HTTP/1.1 200 OK\r\n\r\nabc", true), "start;error 4;"},
      {"length 0", HttpReply::Status(200, "OK", ""), "start;error 4;"},
      {"too long to hold", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nab"), "start;error 4;"},
      {"closed before a response", HttpReply::Raw("", true), "start;error 6;"},
      {"closed inside the body", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true),
       "start;header f.zip 10;progress;error 6;"},
  };
  for (Case& c : cases) {
    server_.On("/f.zip", c.reply);
    NewSession();
    CDownloadFile file(Url("/f.zip").c_str(), nullptr, "rq", "/x/");
    Fetch(&file);
    EXPECT_EQ(updater_.calls, c.calls) << c.what;
    EXPECT_FALSE(updater_.session->IsActive()) << c.what;
  }
  // No case reaches OnReceiveComplete, so the entry never hands a body to Data.
  EXPECT_EQ(data_.got, "");
}

TEST_F(DownloadSessionTest, StalledResponseEndsByTheIdleTimeOut) {
  server_.On("/f.zip", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab").Then("cd", true));
  CDownloadFile file(Url("/f.zip").c_str(), nullptr, "rq", "/x/");
  Begin(&file);
  ASSERT_TRUE(PumpUntil([&] { return updater_.calls.find("progress;") != std::string::npos; }));
  // The fake clock is stepped kIdlePeriods + 1 = 5 periods, one more than the idle time-out
  // allows.
  RunPeriods(CDownloadSession::kIdlePeriods + 1);
  EXPECT_EQ(updater_.calls, "start;header f.zip 4;progress;error 5;");
  // The server seeing the peer close shows the session dropped its connection after the time-out.
  EXPECT_TRUE(PumpUntil([&] { return server_.PeerClosed(0); }));
}

TEST_F(DownloadSessionTest, RefusedConnectIsError3) {
  const uint16_t port = server_.port();
  // With nothing listening, the connect is refused before OnConnected, so the log holds only the
  // error.
  server_.StopListening();
  CDownloadFile file(("http://127.0.0.1:" + std::to_string(port) + "/f.zip").c_str(), nullptr, "rq", "/x/");
  Fetch(&file);
  EXPECT_EQ(updater_.calls, "error 3;");
}

TEST_F(DownloadSessionTest, AFetchThatCannotStartFailsLaterNotInsideBegin) {
  // An address that does not resolve and an ftp address both fail inside Begin, which exercises
  // the deferred report.
  nwCHostResolveCache::SetResolverForTesting([](const char*, std::vector<uint32_t>* out) {
    out->clear();
    return CP_FAIL;
  });
  for (const char* url : {"http://nowhere.example/f.zip", "ftp://h/f.zip"}) {
    NewSession();
    CDownloadFile file(url, nullptr, "rq", "/x/");
    Begin(&file);
    // Begin itself reports nothing. Running 100 + 100 = 200 ms lets the failure timer fire.
    EXPECT_EQ(updater_.calls, "") << url;
    Run(CDownloadSession::kDeferredFailureMs + 100);
    EXPECT_EQ(updater_.calls, "error 3;") << url;
    EXPECT_FALSE(updater_.session->IsActive());
  }
}

TEST_F(DownloadSessionTest, TheUpdaterMayDestroyTheSessionInsideItsReports) {
  updater_.destroy_inside = true;
  server_.On("/ok.zip", HttpReply::Status(200, "OK", "data"));
  server_.On("/bad.zip", HttpReply::Status(500, "Error", "x"));
  server_.On("/cut.zip", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true));
  for (const char* target : {"/ok.zip", "/bad.zip", "/cut.zip"}) {
    NewSession();
    CDownloadFile file(Url(target).c_str(), nullptr, "rq", "/x/");
    Fetch(&file);
    // In each case the updater destroyed the session inside its own final report.
    EXPECT_EQ(updater_.session, nullptr) << target;
  }
  // The dropped connections are released by the collector's later sweep.
  Run(2 * tvCGarbageCollector::kSweepMs + 1000);
  EXPECT_EQ(tvCGarbageCollector::Instance()->GetCount(), 0);
}

}  // namespace
