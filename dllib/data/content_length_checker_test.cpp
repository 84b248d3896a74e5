// The size check against the scripted server on loopback: five requests in flight at most,
// three tries per file, and the ways one file ends the whole check.
#include "data/content_length_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/content_length_checker_event_listener.h"
#include "data/data_test_util.h"
#include "dllib.h"

namespace {

using trxtest::HttpReply;
using trxtest::HttpRequestSeen;
using trxtest::PumpUntil;

// Records each event as text appended to events, so a test compares the whole sequence with one
// string; an empty string means nothing has been reported yet, which is what Done waits on.
class CheckListener : public IContentLengthCheckerEventListener {
 public:
  void OnSizeCheckComplete(uint64_t total) override { events += "complete " + std::to_string(total) + ";"; }
  void OnSizeCheckFail(const char* url) override { events += std::string("fail ") + url + ";"; }
  void OnSizeCheckHostUnreach() override { events += "unreachable;"; }
  std::string events;
};

// Builds a 200 head with only a length and no body, so each file adds exactly that number to the
// total; LengthHead(7) gives "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n".
std::string LengthHead(uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Every test gets a fresh checker wired to listener_; the checker is held by unique_ptr so a case
// can replace it or a test can destroy it while a check runs.
class ContentLengthCheckerTest : public datatest::DataFixture {
 protected:
  ContentLengthCheckerTest() { checker_->SetListener(&listener_); }

  // Pumps until the listener has recorded any event at all, so a test sees the first outcome and
  // can then check that nothing follows it.
  bool Done() { return PumpOrStep([&] { return !listener_.events.empty(); }); }
  // Counts every request the shared server has seen since the fixture began, across all cases of a
  // test, which is why the table test remembers the count before each case.
  size_t Requests() const { return server_.requests().size(); }
  // Lists request targets in arrival order with repeats kept, so each retry of a file shows up as
  // one more entry.
  std::vector<std::string> Targets() const {
    std::vector<std::string> t;
    for (const HttpRequestSeen& r : server_.requests()) t.push_back(r.target);
    return t;
  }

  CheckListener listener_;
  std::unique_ptr<CContentLengthChecker> checker_ = std::make_unique<CContentLengthChecker>();
};

// Twelve files through a limit of five run in three rounds: five asked, released, five more,
// released, then the last two.
TEST_F(ContentLengthCheckerTest, TwelveFilesKeepFiveRequestsInFlight) {
  uint64_t expected = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string target = "/f" + std::to_string(i);
    // Each head waits for Release, then the server closes: its open count is the requests that
    // are still unanswered.
    HttpReply reply = HttpReply{}.Then(LengthHead(1000 + i), true).AndClose();
    server_.On(target, reply);
    expected += 1000 + i;
    // Add only queues the URL; nothing is requested before Start.
    EXPECT_EQ(checker_->Add(server_.Url(target).c_str()), DL_RESULT_OK);
  }
  checker_->Start();
  // The values are cumulative request counts: after each release the freed slots start the next
  // files, so 5, then 10, then 12 have been asked, while only 2 connections stay open in the last
  // round because 12 - 10 = 2.
  for (size_t in_flight : {5u, 10u, 12u}) {
    ASSERT_TRUE(PumpUntil([&] { return Requests() == in_flight; })) << Requests();
    // Running to idle after the count is reached shows no further request leaves while the current
    // ones are unanswered.
    loop_.RunUntilIdle();
    EXPECT_EQ(Requests(), in_flight);
    EXPECT_EQ(server_.open_connections(), static_cast<int>(in_flight == 12 ? 2 : 5));
    EXPECT_EQ(listener_.events, "");
    // Release sends the held heads; each connection then closes, which frees the slots for the
    // next round.
    server_.Release();
  }
  // The total is the sum of 1000 + i for i from 0 to 11: 12000 + 66 = 12066.
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete " + std::to_string(expected) + ";");
  EXPECT_EQ(checker_->GetTotal(), expected);
  // The peak shows the limit of five held at every moment, not just when sampled.
  EXPECT_EQ(server_.peak_connections(), 5);
  EXPECT_EQ(checker_->session_count(), 0u);
  std::vector<std::string> targets = Targets();
  std::sort(targets.begin(), targets.end());
  // Twelve requests in all and twelve distinct targets mean each file was asked exactly once, with
  // no retry.
  EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()).size(), 12u);
  const std::string log = ServiceLog();
  // Log lines are matched as substrings starting at the "] " that closes each line's prefix, so
  // the prefix itself is not compared.
  EXPECT_NE(log.find("] [HiveFetchLib] Start ContentLength Check file:12\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [HiveFetchLib] ContentLength Check Complete file:12 sec:0\r\n"), std::string::npos) << log;
}

// One row of the table: the replies the server gives to "/f", what the listener must record, which
// targets the server must see for this case, and a piece of text the service log must contain.
struct OutcomeCase {
  const char* name;
  std::vector<HttpReply> replies;  // to the requests for "/f", in order; the last one repeats
  std::string line_suffix;         // after the URL of "/f" in the queued line
  std::string events;              // "%u" stands for the URL of "/f"
  std::vector<std::string> targets;
  std::string log;
};

TEST_F(ContentLengthCheckerTest, OutcomeOfOneFileByTheAnswersItGets) {
  const std::string elsewhere = server_.Url("/elsewhere");
  // "/elsewhere" answers with length 77, so the redirect case can only total 77 if the checker
  // followed the Location.
  server_.On("/elsewhere", HttpReply::Raw(LengthHead(77), true));
  const OutcomeCase cases[] = {
      {"only the first address of a line is asked",
       {HttpReply::Raw(LengthHead(7), true)},
       "|" + server_.Url("/second"),
       "complete 7;",
       {"/f"},
       ""},
      {"200 without a length counts 0", {HttpReply::Raw("HTTP/1.1 200 OK\r\n\r\n", true)}, "", "complete 0;", {"/f"}, ""},
      {"302 then 200 counts the 200's length",
       {HttpReply::Raw("HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\n\r\n", true)},
       "",
       "complete 77;",
       {"/f", "/elsewhere"},
       ""},
      {"404 three times fails the check",
       {HttpReply::Status(404, "Not Found", "no")},
       "",
       "fail %u;",
       {"/f", "/f", "/f"},
       "[HiveFetchLib] ContentLength Check Failed reason:ResCode:404 file:0 url:%u\r\n"},
      {"a 404 then a 200 completes",
       {HttpReply::Status(404, "Not Found", "no"), HttpReply::Raw(LengthHead(12), true)},
       "",
       "complete 12;",
       {"/f", "/f"},
       ""},
      {"closed before the head three times",
       {HttpReply::Raw("", true)},
       "",
       "fail %u;",
       {"/f", "/f", "/f"},
       "reason:Closed file:0"},
      // No connect is made: the idle time-out ends each of the three tries.
      {"a URL the core cannot open",
       {},
       "",
       "fail %u;",
       {},
       "[HiveFetchLib] ContentLength Check Failed reason:RecvTimeout file:0 url:%u\r\n"},
  };
  // Each case gets a new listener, checker and log, so nothing from one case leaks into the next;
  // only the server is shared.
  for (const OutcomeCase& c : cases) {
    listener_ = CheckListener();
    checker_ = std::make_unique<CContentLengthChecker>();
    checker_->SetListener(&listener_);
    ResetServiceLog();
    const size_t before = Requests();
    // The counter lives in a shared_ptr because the handler is stored by the server and must count
    // across calls; the min makes the last reply repeat, so for {404, 200} the first try gets 404
    // and every later one 200.
    auto answered = std::make_shared<size_t>(0);
    std::vector<HttpReply> replies = c.replies;
    server_.On("/f", [replies, answered](const HttpRequestSeen&) {
      return replies[std::min(replies.size() - 1, (*answered)++)];
    });
    // An empty reply list marks the case of a URL the core cannot open: the ftp scheme makes no
    // connect, so the server sees no request.
    const std::string url = c.replies.empty() ? "ftp://127.0.0.1/f" : server_.Url("/f");
    // The suffix appends a second address to the same line; the first case shows only the address
    // before it is asked.
    checker_->Add((url + c.line_suffix).c_str());
    checker_->Start();
    // The outcome never comes from inside Start: the caller's thread raises nothing.
    EXPECT_EQ(listener_.events, "") << c.name;
    ASSERT_TRUE(Done()) << c.name;
    std::string events = c.events;
    // Replaces the first "%u" with this case's URL.
    if (size_t at = events.find("%u"); at != std::string::npos) events.replace(at, 2, url);
    EXPECT_EQ(listener_.events, events) << c.name;
    const std::vector<std::string> targets = Targets();
    // Only the targets seen from this case onward are compared, dropping those left by earlier
    // cases.
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(before), targets.end()), c.targets)
        << c.name;
    std::string log = c.log;
    if (size_t at = log.find("%u"); at != std::string::npos) log.replace(at, 2, url);
    EXPECT_NE(ServiceLog().find(log), std::string::npos) << c.name << "\n" << ServiceLog();
    EXPECT_EQ(checker_->session_count(), 0u) << c.name;
  }
}

// A refused connect still goes through all three tries; the log must then hold exactly five lines,
// one of them the connect time-out marker tagged with the file's index 0.
TEST_F(ContentLengthCheckerTest, RefusedConnectsUseTheThreeTries) {
  const std::string url = RefusedUrl("/f");
  checker_->Add(url.c_str());
  checker_->Start();
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "fail " + url + ";");
  const std::string log = ServiceLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](char c) { return c == '\n'; }), 5) << log;
  EXPECT_NE(log.find("[HiveFetchLib] CLCS CT(file:0)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("reason:ConnectTimeout file:0 url:" + url + "\r\n"), std::string::npos) << log;
}

// The first request stalls and the second answers with length 9, so the check completes only after
// the idle time-out spends one try.
TEST_F(ContentLengthCheckerTest, StallUsesATryByTheIdleTimeOut) {
  int answered = 0;
  server_.On("/f", [&](const HttpRequestSeen&) {
    return answered++ == 0 ? HttpReply::Stall() : HttpReply::Raw(LengthHead(9), true);
  });
  checker_->Add(server_.Url("/f").c_str());
  checker_->Start();
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 1; }));
  loop_.RunUntilIdle();
  // Three periods are not enough for the time-out: still one request; the fourth ends the try and
  // starts the second.
  RunPeriods(3);
  EXPECT_EQ(Requests(), 1u);
  RunPeriods(1);
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete 9;");
  EXPECT_EQ(Requests(), 2u);
  // The stalled connection must have been closed by the checker before the retry.
  EXPECT_TRUE(server_.PeerClosed(0));
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] CLCS RT(file:0)\r\n"), std::string::npos);
}

// Four stalled files and "/bad" fill the five slots; "/never" is sixth and waits for a slot.
// "/bad" fails its three tries and that ends the check before any slot frees.
TEST_F(ContentLengthCheckerTest, OneFailingFileEndsTheWholeCheck) {
  server_.On("/bad", HttpReply::Status(404, "Not Found", "no"));
  server_.SetDefault([](const HttpRequestSeen&) { return HttpReply::Stall(); });
  for (int i = 0; i < 4; ++i) checker_->Add(server_.Url("/slow" + std::to_string(i)).c_str());
  checker_->Add(server_.Url("/bad").c_str());
  checker_->Add(server_.Url("/never").c_str());
  checker_->Start();
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "fail " + server_.Url("/bad") + ";");
  EXPECT_EQ(checker_->session_count(), 0u);
  EXPECT_EQ(checker_->running(), 0u);
  // The stalled requests are closed with it, and nothing more is asked.
  ASSERT_TRUE(PumpUntil([&] { return server_.open_connections() == 0; }));
  // Six more periods give any leftover time-out or retry time to show; none must.
  RunPeriods(6);
  EXPECT_EQ(listener_.events, "fail " + server_.Url("/bad") + ";");
  const std::vector<std::string> targets = Targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/never"), 0);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/bad"), 3);
}

// The unreachable address is the second of six, so its index in the log marker is 1; the outcome
// comes at once, without the three tries.
TEST_F(ContentLengthCheckerTest, UnreachableHostEndsTheCheckAtOnce) {
  server_.SetDefault([](const HttpRequestSeen&) { return HttpReply::Stall(); });
  checker_->Add(server_.Url("/slow0").c_str());
  checker_->Add((std::string("http://") + datatest::kUnreachableHost + ":8080/f").c_str());
  for (int i = 2; i < 5; ++i) checker_->Add(server_.Url("/slow" + std::to_string(i)).c_str());
  checker_->Add(server_.Url("/never").c_str());
  checker_->Start();
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "unreachable;");
  EXPECT_EQ(checker_->session_count(), 0u);
  ASSERT_TRUE(PumpUntil([&] { return server_.open_connections() == 0; }));
  RunPeriods(6);
  EXPECT_EQ(listener_.events, "unreachable;");
  // The others may or may not have reached the server by then; the sixth never starts.
  EXPECT_LE(server_.accepted(), 4);
  const std::vector<std::string> targets = Targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/never"), 0);
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] CLCS HU(file:1)\r\n"), std::string::npos);
}

// The first check totals 3 + 4 = 7.
TEST_F(ContentLengthCheckerTest, LaterCheckCountsAfreshAndAnEmptyOneRepeatsTheTotal) {
  server_.On("/a", HttpReply::Raw(LengthHead(3), true));
  server_.On("/b", HttpReply::Raw(LengthHead(4), true));
  server_.On("/c", HttpReply::Raw(LengthHead(10), true));
  checker_->Add(server_.Url("/a").c_str());
  checker_->Add(server_.Url("/b").c_str());
  checker_->Start();
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete 7;");

  listener_.events.clear();
  checker_->Start();  // the sessions are gone: the kept total at once
  EXPECT_EQ(listener_.events, "complete 7;");

  listener_.events.clear();
  // A new check starts its total from zero: 10, not 17.
  checker_->Add(server_.Url("/c").c_str());
  checker_->Start();
  ASSERT_TRUE(Done());
  EXPECT_EQ(listener_.events, "complete 10;");
  EXPECT_EQ(checker_->GetTotal(), 10u);
}

// Seven stalled files: five go out, two wait. Destroying the checker must close the five with no
// event and never start the two.
TEST_F(ContentLengthCheckerTest, DestroyedDuringACheckClosesItsRequestsQuietly) {
  server_.SetDefault([](const HttpRequestSeen&) { return HttpReply::Stall(); });
  for (int i = 0; i < 7; ++i) checker_->Add(server_.Url("/s" + std::to_string(i)).c_str());
  checker_->Start();
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 5; }));
  checker_.reset();
  ASSERT_TRUE(PumpUntil([&] { return server_.open_connections() == 0; }));
  RunPeriods(6);
  EXPECT_EQ(listener_.events, "");
  EXPECT_EQ(Requests(), 5u);
}

}  // namespace
