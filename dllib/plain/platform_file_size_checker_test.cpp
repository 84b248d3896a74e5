// The length probes against the scripted HTTP server: five at a time, head only, tries per
// address, redirects, and the free-space rule.
#include "plain/platform_file_size_checker.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/disk_utils.h"
#include "plain/plain_test_util.h"
#include "testing/http_server/scripted_http_server.h"

namespace {

using trxtest::HttpReply;
using trxtest::ScriptedHttpServer;

// Logs each listener call as text and flags calls whose user value is not the log itself. It keeps
// the last size map, and with owner set it deletes the checker on error from inside the callback.
class CheckLog : public ICheckerEventListener {
 public:
  void OnCheckComplete(void* user, const PlatformSizeCheckResult* result) override {
    Add("complete:" + std::to_string(result->total) + ":" + std::to_string(result->file_count), user);
    sizes = result->sizes;
  }
  void OnCheckError(void* user, uint32_t code, const char* text) override {
    Add("error:" + std::to_string(code) + ":" + text, user);
    if (owner) owner->reset();  // the downloader deletes the checker with its probes
  }
  void Add(const std::string& e, void* user) { events.push_back(user == this ? e : e + " (wrong user)"); }
  std::vector<std::string> events;
  std::map<uint32_t, int64_t> sizes;
  std::unique_ptr<CPlatformFileSizeChecker>* owner = nullptr;
};

using Events = std::vector<std::string>;

// Each case starts one checker against the scripted server; the free-space probe reports
// free_bytes_, 2^40 bytes unless a case sets it.
class SizeCheckTest : public plaintest::PlainFixture {
 protected:
  SizeCheckTest() {
    EXPECT_NE(server_.Listen(), 0);
    SetFreeBytesProbeForTesting([this](const std::string&) { return free_bytes_; });
  }
  ~SizeCheckTest() override { SetFreeBytesProbeForTesting(nullptr); }

  void Start(const std::vector<PlatformEntrySource>& entries) {
    checker_ = std::make_unique<CPlatformFileSizeChecker>();
    // The log is both listener and user value, so a mismatched user shows in the event text.
    checker_->SetListener(&log_, &log_);
    log_.owner = &checker_;
    checker_->Start(entries);
  }
  // True once anything is logged: a completion or the first error ends the check.
  bool Ended() { return RunUntil([&] { return !log_.events.empty(); }); }
  PlatformEntrySource File(uint32_t index, const std::string& urls, int64_t size = -1) {
    return Entry(index, urls, "/tmp/", "f" + std::to_string(index), size);
  }
  int RequestsFor(const std::string& target) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }

  ScriptedHttpServer server_;
  uint64_t free_bytes_ = 1ull << 40;
  CheckLog log_;
  std::unique_ptr<CPlatformFileSizeChecker> checker_;
};

// Seven probed files compete for five slots. The first five hold open connections until released,
// and each release lets a finished probe launch the next. The expected total is 1000 through 1006,
// which is 7021, plus the given 50 and 70: 7141 over nine files.
TEST_F(SizeCheckTest, FiveProbesAtOnceAndTheTotalCountsEveryFile) {
  std::vector<PlatformEntrySource> entries;
  uint64_t expected = 0;
  for (uint32_t i = 0; i < 7; ++i) {
    const std::string target = "/f" + std::to_string(i);
    const uint64_t length = 1000 + i;
    expected += length;
    // The head waits for the test; the body is never asked for.
    server_.On(target, HttpReply::Raw("").Then("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                                                   "\r\n\r\n" + std::string(length, 'b'),
                                               true)
                            .AndClose());
    entries.push_back(File(i, server_.Url(target)));
  }
  // Sized entries placed between and after the probed ones are never requested.
  entries.insert(entries.begin() + 3, File(7, "http://unused/x", 50));
  entries.push_back(File(8, "http://unused/y", 70));
  Start(entries);
  Settle();
  EXPECT_EQ(server_.open_connections(), 5);
  EXPECT_EQ(checker_->running(), 5u);
  // The request-count guard stops the loop if releases ever led to more than seven requests.
  while (log_.events.empty() && server_.requests().size() <= 7) {
    server_.Release();
    Settle();
  }
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log_.events, (Events{"complete:" + std::to_string(expected + 120) + ":9"}));
  // Each size is named by its entry, wherever the entry stood in the list.
  std::map<uint32_t, int64_t> sizes{{7, 50}, {8, 70}};
  for (uint32_t i = 0; i < 7; ++i) sizes[i] = 1000 + i;
  EXPECT_EQ(log_.sizes, sizes);
  // Never more than five at once, and one connection per file, so no try was repeated.
  EXPECT_EQ(server_.peak_connections(), 5);
  EXPECT_EQ(server_.accepted(), 7);
  // No Range header: the length comes from the Content-Length of a plain GET.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.Header("Range"), "") << r.target;
  EXPECT_EQ(checker_->running(), 0u);
}

// Both sizes are given, so Start completes with no connection; 5 + 4294967296 = 4294967301 needs
// the 64-bit total.
TEST_F(SizeCheckTest, FilesWithSizesCompleteInsideStart) {
  Start({File(0, "http://unused/a", 5), File(1, "http://unused/b", 0x1'0000'0000)});
  EXPECT_EQ(log_.events, (Events{"complete:4294967301:2"}));
  EXPECT_EQ(server_.accepted(), 0);
}

// A 404 on the first address fails without trying the second. The text is the whole list, and the
// log's listener has deleted the checker.
TEST_F(SizeCheckTest, StatusOtherThanOkOrRedirectFailsAtOnceWithTheWholeList) {
  server_.On("/a", HttpReply::Status(404, "Not Found", ""));
  server_.On("/b", HttpReply::Status(200, "OK", "abc"));
  const std::string list = server_.Url("/a") + "|" + server_.Url("/b");
  Start({File(0, list)});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log_.events, (Events{"error:517:" + list}));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(checker_, nullptr);
}

// /a, /a1 and /a2 use the first address's three tries, so /a3 is never asked. /b and /b1 use two
// of the second's tries, five requests in all, and the length 5 from /b1 completes the check.
TEST_F(SizeCheckTest, RedirectsUseTheTriesOfTheirAddress) {
  server_.On("/a", HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/a1")}));
  server_.On("/a1", HttpReply::Status(303, "See Other", "", {"Location: " + server_.Url("/a2")}));
  server_.On("/a2", HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/a3")}));
  server_.On("/b", HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/b1")}));
  server_.On("/b1", HttpReply::Status(200, "OK", "12345"));
  Start({File(0, server_.Url("/a") + "|" + server_.Url("/b"))});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log_.events, (Events{"complete:5:1"}));
  EXPECT_EQ(RequestsFor("/a3"), 0);
  EXPECT_EQ(RequestsFor("/b1"), 1);
  EXPECT_EQ(server_.requests().size(), 5u);
}

// With 100 bytes free, a length must be 1 to 99 to pass. An equal length fails as 517, a larger
// one as 513, and a zero or missing length as 517.
TEST_F(SizeCheckTest, LengthAgainstFreeSpaceAndMissingLengths) {
  struct Case {
    const char* name;
    HttpReply reply;
    uint64_t free_bytes;
    std::string result;
  } cases[] = {
      {"one byte smaller than free", HttpReply::Status(200, "OK", std::string(99, 'x')), 100, "complete:99:1"},
      {"exactly the free space", HttpReply::Status(200, "OK", std::string(100, 'x')), 100, "error:517"},
      {"one byte larger", HttpReply::Status(200, "OK", std::string(101, 'x')), 100, "error:513"},
      {"disk that cannot be asked", HttpReply::Status(200, "OK", "x"), 0, "error:513"},
      {"Content-Length 0", HttpReply::Status(200, "OK", ""), 100, "error:517"},
      {"no Content-Length", HttpReply::Raw("HTTP/1.1 200 OK\r\n\r\nabc", true), 100, "error:517"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.events.clear();
    free_bytes_ = c.free_bytes;
    // The index comes from the case's position, so each case asks for its own target.
    const std::string target = "/len" + std::to_string(&c - cases);
    server_.On(target, c.reply);
    Start({File(0, server_.Url(target))});
    ASSERT_TRUE(Ended());
    ASSERT_EQ(log_.events.size(), 1u);
    EXPECT_EQ(log_.events[0].substr(0, c.result.size()), c.result);
    // Errors carry the address list, here the single URL.
    if (c.result.starts_with("error")) {
      EXPECT_EQ(log_.events[0], c.result + ":" + server_.Url(target));
    }
  }
}

// The first address points at a port no longer listening; the second closes mid-head, so each of
// its three tries ends in OnClosed. With both exhausted, the check fails with the whole list.
TEST_F(SizeCheckTest, ThreeFailedTriesOfEveryAddressFail) {
  ScriptedHttpServer gone;
  gone.Listen();
  const std::string refused = gone.Url("/a");
  gone.StopListening();
  server_.On("/b", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Le", true));  // closed inside the head
  const std::string list = refused + "|" + server_.Url("/b");
  Start({File(0, list)});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log_.events, (Events{"error:517:" + list}));
  EXPECT_EQ(RequestsFor("/b"), 3);
}

// A list of only separators reaches no server, and each try waits out the idle time-out of three
// periods.
TEST_F(SizeCheckTest, ListOfSeparatorsTriesAnEmptyAddressThreeTimes) {
  Start({File(0, "||")});
  const uint64_t before = clock_.MonotonicMs();
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log_.events, (Events{"error:517:||"}));
  // Each of the three requests was ended by the idle time-out of three periods.
  EXPECT_GE(clock_.MonotonicMs() - before, 9u * 1000u);
  EXPECT_EQ(server_.accepted(), 0);
}

// A 403 on a 1100-character path: the error text keeps the first 1023 characters of the list.
TEST_F(SizeCheckTest, FailureTextIsCutTo1023Characters) {
  const std::string target = "/" + std::string(1100, 'p');
  server_.On(target, HttpReply::Status(403, "Forbidden", ""));
  Start({File(0, server_.Url(target))});
  ASSERT_TRUE(Ended());
  ASSERT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(log_.events[0], "error:517:" + server_.Url(target).substr(0, 1023));
}

// Two stalled probes run beside the failing one. Deleting the checker from the error callback
// deletes them too, closing their connections, and no later event comes.
TEST_F(SizeCheckTest, FirstFailureEndsTheCheckAndDropsTheOtherProbes) {
  server_.On("/bad", HttpReply::Status(404, "Not Found", ""));
  server_.On("/slow", HttpReply::Stall());
  Start({File(0, server_.Url("/slow")), File(1, server_.Url("/bad")), File(2, server_.Url("/slow"))});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(log_.events, (Events{"error:517:" + server_.Url("/bad")}));
  Settle();
  EXPECT_EQ(server_.open_connections(), 0);
  // Runs the loop with no stop condition to catch any late callback.
  RunUntil([] { return false; }, 10);
  EXPECT_EQ(log_.events.size(), 1u);
}

}  // namespace
