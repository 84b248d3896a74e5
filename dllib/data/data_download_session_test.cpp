// The in-memory download against the scripted server on loopback, on a real connection under a
// fake clock: the answers a server can give and how each one ends the fetch.
#include "data/data_download_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/data_download_session_event_listener.h"
#include "data/data_test_util.h"
#include "dllib.h"

namespace {

using trxtest::HttpReply;
using trxtest::PumpUntil;

// Records outcomes as text, keeps a copy of the delivered bytes and counts ticks; on_complete lets
// a test act from inside the completion call.
class DataListener : public IDataDownloadSessionEventListener {
 public:
  void OnDataComplete(const void* data, uint64_t length) override {
    events += "complete;";
    // Copies exactly length bytes, so zero bytes inside the file are kept; the test file starts
    // with one, since 0 * 7 is 0.
    body.assign(static_cast<const char*>(data), length);
    if (on_complete) on_complete();
  }
  // The numbers are the session's reasons: 3 connect failed, 4 bad response, 5 idle time-out, 6
  // closed, 7 host unreachable.
  void OnDataError(uint32_t reason) override { events += "error" + std::to_string(reason) + ";"; }
  void OnDataTick() override { ++ticks; }

  std::string events;
  std::string body;
  int ticks = 0;
  std::function<void()> on_complete;
};

// Builds a status line, optional headers and the blank line that ends the head; Head("404 Not
// Found") gives "HTTP/1.1 404 Not Found\r\n\r\n".
std::string Head(const std::string& status, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n";
}

// One session serves the whole test; listener_ is replaced by assignment, so the pointer the
// session holds stays valid.
class DataDownloadSessionTest : public datatest::DataFixture {
 protected:
  DataDownloadSessionTest() { session_.SetListener(&listener_); }

  bool Done() { return PumpOrStep([&] { return !listener_.events.empty(); }); }

  DataListener listener_;
  CDataDownloadSession session_;
};

TEST_F(DataDownloadSessionTest, WholeFileIsCopiedOutOnlyIntoABufferOfItsExactSize) {
  std::string file(70000, '\0');
  // Each byte is i * 7 cut to a char, so any misplaced or dropped chunk changes the body.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  server_.ServeFile("/list.txt", file);
  session_.Start(server_.Url("/list.txt").c_str());
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete;");
  EXPECT_TRUE(listener_.body == file);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/list.txt");
  // No Range header: the whole file comes in one plain request.
  EXPECT_EQ(server_.requests()[0].Header("Range"), "");

  uint64_t size = 0;
  EXPECT_EQ(session_.GetSize(&size), DL_RESULT_OK);
  EXPECT_EQ(size, file.size());
  std::string out(file.size() + 1, 'x');
  // One byte short, one byte long and zero are all refused, since CopyData needs the size to equal
  // the announced length, and the buffer stays untouched.
  for (uint64_t wrong : {file.size() - 1, file.size() + 1, uint64_t{0}}) {
    DlDataBuffer io{out.data(), wrong};
    EXPECT_EQ(session_.CopyData(&io), DL_RESULT_FAILED) << wrong;
  }
  EXPECT_EQ(out, std::string(file.size() + 1, 'x'));
  // The right size with no buffer is refused too.
  DlDataBuffer no_data{nullptr, file.size()};
  EXPECT_EQ(session_.CopyData(&no_data), DL_RESULT_FAILED);
  DlDataBuffer io{out.data(), file.size()};
  EXPECT_EQ(session_.CopyData(&io), DL_RESULT_OK);
  EXPECT_TRUE(out.substr(0, file.size()) == file);
}

// Null and empty URLs return before any connection or tick timer is made, so three seconds pass
// with no tick, and GetSize leaves 99 in place.
TEST_F(DataDownloadSessionTest, EmptyUrlStartsNothing) {
  session_.Start("");
  session_.Start(nullptr);
  Run(3000);
  EXPECT_EQ(listener_.events, "");
  EXPECT_EQ(listener_.ticks, 0);
  EXPECT_EQ(server_.accepted(), 0);
  uint64_t size = 99;
  EXPECT_EQ(session_.GetSize(&size), DL_RESULT_FAILED);
  EXPECT_EQ(size, 99u);
}

struct AnswerCase {
  const char* name;
  std::string reply;  // to the first request, for "/f"; the connection closes after it
  std::string events;
  std::string body;
};

TEST_F(DataDownloadSessionTest, OutcomeOfEachKindOfAnswer) {
  const std::string elsewhere = server_.Url("/elsewhere");
  server_.On("/elsewhere", HttpReply::Status(200, "OK", "moved body"));
  // The cap is 512 MiB, which is 536870912 bytes, so 99999999999 is refused; 301 is not one of the
  // two followed codes, so it gives reason 4.
  const AnswerCase cases[] = {
      {"200 with a length", Head("200 OK", "Content-Length: 5\r\n") + "hello", "complete;", "hello"},
      {"bytes past the length are dropped", Head("200 OK", "Content-Length: 5\r\n") + "helloEXTRA", "complete;",
       "hello"},
      {"200 with length 0", Head("200 OK", "Content-Length: 0\r\n"), "error4;", ""},
      {"200 without a length", Head("200 OK") + "body", "error4;", ""},
      {"200 with a length beyond the cap", Head("200 OK", "Content-Length: 99999999999\r\n") + "x", "error4;", ""},
      {"301 is not followed", Head("301 Moved Permanently", "Location: " + elsewhere + "\r\n"), "error4;", ""},
      {"302 is followed", Head("302 Found", "Location: " + elsewhere + "\r\n"), "complete;", "moved body"},
      {"303 is followed", Head("303 See Other", "Location: " + elsewhere + "\r\n"), "complete;", "moved body"},
      {"302 without a Location", Head("302 Found"), "error4;", ""},
      // An address the core cannot open: the idle time-out ends the fetch.
      {"302 to a relative Location", Head("302 Found", "Location: /elsewhere\r\n"), "error5;", ""},
      {"404", Head("404 Not Found", "Content-Length: 3\r\n") + "nop", "error4;", ""},
      {"closed before the head", "", "error6;", ""},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "error6;", ""},
      {"closed inside the body", Head("200 OK", "Content-Length: 10\r\n") + "abc", "error6;", ""},
  };
  // The same session runs every case: each Start closes the previous fetch, and a new connect
  // resets the length to zero.
  for (const AnswerCase& c : cases) {
    listener_ = DataListener();
    server_.On("/f", HttpReply::Raw(c.reply, true));
    session_.Start(server_.Url("/f").c_str());
    ASSERT_TRUE(Done()) << c.name;
    EXPECT_EQ(listener_.events, c.events) << c.name;
    EXPECT_EQ(listener_.body, c.body) << c.name;
    uint64_t size = 0;
    // Every failure zeroes the length, so GetSize fails exactly when no body is expected.
    EXPECT_EQ(session_.GetSize(&size), c.body.empty() ? DL_RESULT_FAILED : DL_RESULT_OK) << c.name;
    EXPECT_EQ(size, c.body.size()) << c.name;
    // Nothing more arrives for a fetch that has ended.
    loop_.RunUntilIdle();
    EXPECT_EQ(listener_.events, c.events) << c.name;
  }
}

// The bodies of the two redirect answers never reach the listener; only the final 200's body does,
// and redirect_url keeps the last address followed.
TEST_F(DataDownloadSessionTest, RedirectChainKeepsOnlyTheFinalBody) {
  server_.On("/a", HttpReply::Status(302, "Found", "first", {"Location: " + server_.Url("/b")}));
  server_.On("/b", HttpReply::Status(303, "See Other", "second", {"Location: " + server_.Url("/c")}));
  server_.ServeFile("/c", "final body");
  session_.Start(server_.Url("/a").c_str());
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete;");
  EXPECT_EQ(listener_.body, "final body");
  EXPECT_EQ(std::string(session_.redirect_url()), server_.Url("/c"));
  ASSERT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.requests()[2].target, "/c");
  // Each hop opens a new connection: three accepted.
  EXPECT_EQ(server_.accepted(), 3);
}

TEST_F(DataDownloadSessionTest, RedirectLoopEndsAfterTheLimit) {
  server_.On("/loop", HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/loop")}));
  session_.Start(server_.Url("/loop").c_str());
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "error4;");
  // The first request plus 20 followed redirects makes 21; the 21st 302 finds the counter at the
  // limit and fails with reason 4.
  EXPECT_EQ(server_.requests().size(), CDataDownloadSession::kMaxRedirects + 1);
}

// The head and "ab" come at once and "cd" waits, so the length is readable before the body is
// whole.
TEST_F(DataDownloadSessionTest, SlowTransferTicksEverySecondUntilItCompletes) {
  server_.On("/slow", HttpReply::Raw(Head("200 OK", "Content-Length: 4\r\n") + "ab").Then("cd", true));
  session_.Start(server_.Url("/slow").c_str());
  uint64_t size = 0;
  ASSERT_TRUE(PumpUntil([&] { return session_.GetSize(&size) == DL_RESULT_OK; }));
  EXPECT_EQ(size, 4u);
  // Three seconds give three ticks; after completion the tick timer is stopped, so the count stays
  // at 3.
  Run(3000);  // below the idle time-out of 4 periods
  EXPECT_EQ(listener_.ticks, 3);
  EXPECT_EQ(listener_.events, "");
  server_.Release();
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete;");
  EXPECT_EQ(listener_.body, "abcd");
  Run(3000);
  EXPECT_EQ(listener_.ticks, 3);
}

// Never released: three periods pass quietly, and the idle time-out of four ends the fetch within
// the next two. The partial "ab" is dropped, so GetSize fails.
TEST_F(DataDownloadSessionTest, StallEndsByTheIdleTimeOutAndDropsThePartialBody) {
  server_.On("/stall", HttpReply::Raw(Head("200 OK", "Content-Length: 4\r\n") + "ab").Then("cd", true));
  session_.Start(server_.Url("/stall").c_str());
  ASSERT_TRUE(PumpUntil([&] { return server_.requests().size() == 1; }));
  loop_.RunUntilIdle();
  RunPeriods(3);
  EXPECT_EQ(listener_.events, "");
  RunPeriods(2);
  EXPECT_EQ(listener_.events, "error5;");
  uint64_t size = 0;
  EXPECT_EQ(session_.GetSize(&size), DL_RESULT_FAILED);
  ASSERT_TRUE(PumpUntil([&] { return server_.PeerClosed(0); }));
  const int ticks = listener_.ticks;
  Run(3000);
  EXPECT_EQ(listener_.ticks, ticks);
}

// Each case shows what a failed connect reports, and that a URL the core cannot open ends by the
// idle time-out instead.
TEST_F(DataDownloadSessionTest, ConnectFailuresByReason) {
  struct Case {
    const char* name;
    std::string url;
    std::string events;
  };
  const Case cases[] = {
      {"refused", RefusedUrl("/f"), "error3;"},
      {"host unreachable", std::string("http://") + datatest::kUnreachableHost + ":8080/f", "error7;"},
      // No connect is made: the idle time-out ends the fetch.
      {"a scheme the core does not speak", "ftp://127.0.0.1/f", "error5;"},
      {"nothing after the scheme", "http://", "error5;"},
  };
  for (const Case& c : cases) {
    listener_ = DataListener();
    session_.Start(c.url.c_str());
    // The outcome never comes from inside Start: the caller's thread raises nothing.
    EXPECT_EQ(listener_.events, "") << c.name;
    ASSERT_TRUE(Done()) << c.name;
    loop_.RunUntilIdle();
    EXPECT_EQ(listener_.events, c.events) << c.name;
  }
}

// Start closes the stalled fetch without reporting it, so only the new fetch's completion appears,
// even after six periods.
TEST_F(DataDownloadSessionTest, NewFetchDropsTheRunningOneWithoutAnEvent) {
  server_.On("/stall", HttpReply::Stall());
  server_.ServeFile("/skin.zip", "PK skin");
  session_.Start(server_.Url("/stall").c_str());
  ASSERT_TRUE(PumpUntil([&] { return server_.requests().size() == 1; }));
  session_.Start(server_.Url("/skin.zip").c_str());
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete;");
  EXPECT_EQ(listener_.body, "PK skin");
  ASSERT_TRUE(PumpUntil([&] { return server_.PeerClosed(0); }));
  RunPeriods(6);
  EXPECT_EQ(listener_.events, "complete;");
}

// Completion closes the connection before calling the listener, so a Start from inside the call
// begins a fresh fetch that reports in its turn.
TEST_F(DataDownloadSessionTest, ListenerMayStartTheNextFetchFromInsideCompletion) {
  server_.ServeFile("/list.txt", "a\nb\n");
  server_.ServeFile("/skin.zip", "PK skin");
  std::vector<std::string> bodies;
  listener_.on_complete = [&] {
    bodies.push_back(listener_.body);
    if (bodies.size() == 1) session_.Start(server_.Url("/skin.zip").c_str());
  };
  session_.Start(server_.Url("/list.txt").c_str());
  ASSERT_TRUE(PumpUntil([&] { return bodies.size() == 2; }));
  EXPECT_EQ(bodies, (std::vector<std::string>{"a\nb\n", "PK skin"}));
  EXPECT_EQ(listener_.events, "complete;complete;");
}

// The destructor closes without reporting, so the other listener gets neither an event nor a tick.
TEST_F(DataDownloadSessionTest, DestroyedWhileFetchingClosesQuietly) {
  server_.On("/stall", HttpReply::Stall());
  DataListener other;
  {
    CDataDownloadSession session;
    session.SetListener(&other);
    session.Start(server_.Url("/stall").c_str());
    ASSERT_TRUE(PumpUntil([&] { return server_.requests().size() == 1; }));
  }
  ASSERT_TRUE(PumpUntil([&] { return server_.PeerClosed(0); }));
  RunPeriods(6);
  EXPECT_EQ(other.events, "");
  EXPECT_EQ(other.ticks, 0);
}

}  // namespace
