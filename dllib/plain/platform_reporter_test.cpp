// The agent report against the fake agent on loopback: one message per batch, queued batches
// kept over failed connections, the reply closing the connection.
#include "plain/platform_reporter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/built_in.h"
#include "plain/plain_test_util.h"
#include "plain/platform_session.h"
#include "testing/fake_agent/fake_agent.h"
#include "testing/http_server/scripted_http_server.h"

namespace {

using trxtest::FakeAgent;

// Builds a file copy with the job name cut to leave its last byte zero, plus the URL list and a
// received count.
std::unique_ptr<PlatformFileCopy> Copy(const std::string& job, const std::string& urls, uint64_t received) {
  auto c = std::make_unique<PlatformFileCopy>();
  std::strncpy(c->job_name, job.c_str(), sizeof(c->job_name) - 1);
  c->url_list = urls;
  c->received = received;
  return c;
}

// Points the built-in agent host and port at the fake agent on loopback before each case.
class ReporterTest : public plaintest::PlainFixture {
 protected:
  ReporterTest() {
    EXPECT_NE(agent_.Listen(), 0);
    PointAt("127.0.0.1", agent_.server().port());
  }

  void PointAt(const std::string& host, uint16_t port) {
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.agentHost = host;
    values.agentPort = port;
    scope_.reset();
    scope_ = std::make_unique<CScopedBuiltInValues>(values);
  }
  // A port where a server listened and then stopped, so connecting to it is refused.
  static uint16_t RefusedPort() {
    trxtest::ScriptedHttpServer gone;
    gone.Listen();
    gone.StopListening();
    return gone.port();
  }
  void Report(std::vector<std::unique_ptr<PlatformFileCopy>> files) { QueueRunReport(reporter_.get(), files); }
  size_t Reports() const { return agent_.Reports().size(); }

  FakeAgent agent_;
  std::unique_ptr<CScopedBuiltInValues> scope_;
  std::unique_ptr<CPlatformReporter> reporter_ = std::make_unique<CPlatformReporter>();
};

// Up to three copies in order, skipping the null defaults.
std::vector<std::unique_ptr<PlatformFileCopy>> Files(std::unique_ptr<PlatformFileCopy> a,
                                                     std::unique_ptr<PlatformFileCopy> b = nullptr,
                                                     std::unique_ptr<PlatformFileCopy> c = nullptr) {
  std::vector<std::unique_ptr<PlatformFileCopy>> v;
  for (auto* p : {&a, &b, &c}) {
    if (*p) v.push_back(std::move(*p));
  }
  return v;
}

// The middle copy received nothing and is left out, leaving two lines. The first count exceeds 32
// bits, and the 300-character list is cut to 255 characters. The reply then closes the connection,
// which the agent sees as a peer close.
TEST_F(ReporterTest, OneMessageNamesTheFilesThatReceivedBytesInTheirOrder) {
  const std::string long_list = "http://h/" + std::string(291, 'u');  // 300 characters
  Report(Files(Copy("game", "http://h/a|http://g/a", 0x1'0000'0002ull), Copy("game", "http://h/none", 0),
               Copy("game", long_list, 7)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 1 && !reporter_->has_connection(); }));
  const auto lines = agent_.Reports()[0];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].job_name, "game");
  EXPECT_EQ(lines[0].urls, "http://h/a|http://g/a");
  EXPECT_EQ(lines[0].http_bytes, 0x1'0000'0002ull);
  EXPECT_EQ(lines[0].last, 1);
  EXPECT_EQ(lines[1].urls, long_list.substr(0, 255));
  EXPECT_EQ(lines[1].http_bytes, 7u);
  EXPECT_EQ(agent_.malformed_reports(), 0);
  EXPECT_EQ(reporter_->queued(), 0u);
  // The record's URL field holds its first 255 characters and a NUL.
  const auto frames = agent_.server().FramesOf(FakeAgent::kCategory, FakeAgent::kReport);
  ASSERT_EQ(frames.size(), 1u);
  const size_t second_urls = 4 + 298 + 33;
  EXPECT_EQ(frames[0].payload[second_urls + 254], 'u');
  EXPECT_EQ(frames[0].payload[second_urls + 255], 0);
  EXPECT_TRUE(agent_.server().PeerClosed(0));
}

// No file received bytes, so QueueRunReport returns before Queue and no connection is made.
TEST_F(ReporterTest, NothingReceivedMakesNoConnection) {
  Report(Files(Copy("game", "http://h/a", 0)));
  Settle();
  EXPECT_FALSE(reporter_->has_connection());
  EXPECT_EQ(reporter_->queued(), 0u);
  EXPECT_EQ(agent_.server().accepted(), 0);
}

// With a silent agent the first connection stays open, so the second report is flushed through it:
// one accept, two reports.
TEST_F(ReporterTest, SecondReportGoesThroughTheOpenConnection) {
  agent_.SetAnswer(FakeAgent::Answer::kSilent);
  Report(Files(Copy("one", "http://h/1", 1)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 1; }));
  Report(Files(Copy("two", "http://h/2", 2)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 2; }));
  EXPECT_EQ(agent_.server().accepted(), 1);
  EXPECT_EQ(agent_.Reports()[1][0].job_name, "two");
  // A service that never answers is left by the idle time-out.
  const uint64_t before = clock_.MonotonicMs();
  ASSERT_TRUE(RunUntil([&] { return !reporter_->has_connection(); }));
  // The idle time-out of five periods ends the connection, and nothing is left queued.
  EXPECT_GE(clock_.MonotonicMs() - before, 5u * 1000u);
  EXPECT_EQ(reporter_->queued(), 0u);
}

// The first reply comes while batches sent after the first report still wait, unread, at the
// agent: closing then would throw them away with the connection.
TEST_F(ReporterTest, ReplyClosesOnlyOnceEveryReportSentIsAnswered) {
  // Report one is sent with its reply held, so one message is unanswered. Two and three go through
  // the same connection, making three. The released reply brings the count to 2, so the connection
  // stays open. Once the agent reads again, the last two replies bring it to 0 and close it.
  agent_.SetAnswer(FakeAgent::Answer::kHold);
  Report(Files(Copy("one", "http://h/1", 1)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 1; }));
  agent_.server().HoldReading(0, true);
  Report(Files(Copy("two", "http://h/2", 2)));
  Report(Files(Copy("three", "http://h/3", 3)));
  agent_.SetAnswer(FakeAgent::Answer::kReply);
  ASSERT_EQ(agent_.ReleaseHeld(), 1u);
  Settle();
  EXPECT_TRUE(reporter_->has_connection());
  agent_.server().HoldReading(0, false);
  ASSERT_TRUE(RunUntil([&] { return Reports() == 3 && !reporter_->has_connection(); }))
      << Reports() << " reports, connection " << reporter_->has_connection();
  EXPECT_EQ(agent_.Reports()[1][0].job_name, "two");
  EXPECT_EQ(agent_.Reports()[2][0].job_name, "three");
  EXPECT_EQ(agent_.server().accepted(), 1);
  EXPECT_EQ(reporter_->queued(), 0u);
}

// Reports sent on a connection that ends are gone with it; the next connection waits for no
// answer to them.
TEST_F(ReporterTest, ReplyOnANewConnectionClosesItAfterTheLastOneEnded) {
  // The agent closes after the first report, and OnClosed resets the count. The second report
  // opens a new connection with one unanswered message, and its reply closes it well before the
  // idle time-out.
  agent_.SetAnswer(FakeAgent::Answer::kClose);
  Report(Files(Copy("one", "http://h/1", 1)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 1 && !reporter_->has_connection(); }));
  agent_.SetAnswer(FakeAgent::Answer::kReply);
  Report(Files(Copy("two", "http://h/2", 2)));
  const uint64_t before = clock_.MonotonicMs();
  ASSERT_TRUE(RunUntil([&] { return Reports() == 2 && !reporter_->has_connection(); }));
  // Closed by the reply, not left to the idle time-out.
  EXPECT_LT(clock_.MonotonicMs() - before, 1000u * CPlatformReporter::kIdleTimeoutPeriods);
  EXPECT_EQ(agent_.server().accepted(), 2);
}

// The old batch is never flushed over the refused connection and stays queued. The next report's
// connection sends it first, then the new one, over one accepted connection.
TEST_F(ReporterTest, RefusedBatchWaitsAndGoesOutFirstWithTheNextReport) {
  PointAt("127.0.0.1", RefusedPort());
  Report(Files(Copy("old", "http://h/old", 3)));
  ASSERT_TRUE(RunUntil([&] { return !reporter_->has_connection(); }));
  EXPECT_EQ(reporter_->queued(), 1u);
  PointAt("127.0.0.1", agent_.server().port());
  Report(Files(Copy("new", "http://h/new", 4)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 2 && !reporter_->has_connection(); }));
  EXPECT_EQ(agent_.Reports()[0][0].job_name, "old");
  EXPECT_EQ(agent_.Reports()[1][0].job_name, "new");
  EXPECT_EQ(agent_.server().accepted(), 1);
}

// A resolver with a zero result makes Connect fail with no connection, so the batch stays queued.
// The resolver is restored right after, since Connect runs inside Report.
TEST_F(ReporterTest, HostThatDoesNotResolveKeepsTheBatch) {
  nwCHostResolveCache::SetResolverForTesting([](const char*, std::vector<uint32_t>*) { return tvResult{0}; });
  Report(Files(Copy("game", "http://h/a", 9)));
  nwCHostResolveCache::SetResolverForTesting(nullptr);
  Settle();
  EXPECT_FALSE(reporter_->has_connection());
  EXPECT_EQ(reporter_->queued(), 1u);
  EXPECT_EQ(agent_.server().accepted(), 0);
}

// Deleting the reporter while the silent agent holds the connection closes it from the destructor.
TEST_F(ReporterTest, DestroyedWhileConnectedDropsTheConnectionAndTheQueue) {
  agent_.SetAnswer(FakeAgent::Answer::kSilent);
  Report(Files(Copy("game", "http://h/a", 9)));
  ASSERT_TRUE(RunUntil([&] { return Reports() == 1; }));
  reporter_.reset();
  Settle();
  EXPECT_TRUE(agent_.server().PeerClosed(0));
}

}  // namespace
