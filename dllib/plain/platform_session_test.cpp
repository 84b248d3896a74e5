// The plain download session against the scripted HTTP server on loopback (and one HTTPS fetch
// from nginx): files written whole, retries per address, redirects, time-outs and give-ups.
#include "plain/platform_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lib_SSL/openssl_session.h"
#include "collector/garbage_collector.h"
#include "plain/plain_test_util.h"
#include "testing/archives/temp_dir.h"
#include "testing/http_server/scripted_http_server.h"
#include "testing/nginx/nginx_fixture.h"
#include "testing/socket/closed_port.h"
#include "testing/wire/frame_server.h"

namespace {

using plaintest::RandomBody;
using trxtest::HttpReply;
using trxtest::ScriptedHttpServer;

// Turns every session callback into a text event and tags any whose user value is not this object
// with " (wrong user)", so a test can compare the whole sequence at once; all_done and ended are
// the two flags that Finished waits for.
class SessionLog : public IPlatFormSessionEventListener {
 public:
  void OnAllDone(void* user) override {
    Add("all", user);
    all_done = true;
    // Resetting the owner's pointer deletes the session from inside OnAllDone, which the listener
    // contract allows because that call is the session's last act.
    if (delete_on_all_done) delete_on_all_done->reset();  // as the downloader does
  }
  void OnError(void* user, const char* text) override {
    Add(std::string("error:") + text, user);
    // OnError and OnErrorCode both set ended, so a give-up or a failed write ends the wait just as
    // OnAllDone does; tests that expect success check all_done afterwards.
    ended = true;
  }
  void OnFileDone(void* user, const PlatformFileCopy* file) override {
    // Files are named by their entry index, not by their place in the session's list, so left-out
    // entries show as a gap (for example "done:3" after entries 0 and 1 were dropped).
    Add("done:" + std::to_string(file->index), user);
  }
  void OnProgress(void* user) override {
    // Progress is only counted, because it comes once per received chunk and how many chunks a
    // body arrives in is not fixed.
    ++progress;
    if (user != this) events.push_back("progress (wrong user)");
  }
  void OnFileOpened(const char* path, void* user) override {
    // Only the file name is kept, so the expected events do not depend on the temporary folder's
    // path.
    Add("open:" + std::filesystem::path(path).filename().string(), user);
  }
  void OnErrorCode(void* user, uint32_t code, const char* text) override {
    Add("code:" + std::to_string(code) + ":" + text, user);
    ended = true;
  }
  void Add(const std::string& e, void* user) { events.push_back(user == this ? e : e + " (wrong user)"); }

  std::vector<std::string> events;
  int progress = 0;
  bool all_done = false;
  bool ended = false;
  // Set to the fixture's session pointer when a test wants the session deleted inside OnAllDone;
  // null leaves the session alone.
  std::unique_ptr<CPlatformSession>* delete_on_all_done = nullptr;
};

using Events = std::vector<std::string>;

class PlatformSessionTest : public plaintest::PlainFixture {
 protected:
  // The scripted server must be listening before any test builds a URL from it; a result of 0
  // counts as failure.
  PlatformSessionTest() { EXPECT_NE(server_.Listen(), 0); }

  void Start(const std::vector<PlatformEntrySource>& entries, uint32_t high_speed = 1) {
    // Each call makes a new session, destroying the one before, so a table-driven test starts
    // every case with no tries, no redirects and a job count of 0.
    session_ = std::make_unique<CPlatformSession>();
    // The log passes itself as the user value, which is what lets Add spot a callback with the
    // wrong user.
    session_->SetListener(&log_, &log_);
    session_->SetHighSpeed(high_speed);
    session_->Start(entries);
  }
  bool Finished() { return RunUntil([&] { return log_.all_done || log_.ended; }); }
  std::string RefusedUrl(const std::string& target) {
    // Builds an address on the port held by refused_, on loopback, so a request to it fails at
    // connecting instead of getting an answer.
    return "http://127.0.0.1:" + std::to_string(refused_.port()) + target;
  }
  int RequestsFor(const std::string& target) const {
    // Counts the requests the scripted server saw for exactly this target, which is how tests
    // count the tries spent on one address.
    int n = 0;
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }

  ScriptedHttpServer server_;
  trxtest::ClosedPort refused_;
  trxtest::TempDir dir_;
  SessionLog log_;
  std::unique_ptr<CPlatformSession> session_;
};

TEST_F(PlatformSessionTest, FetchesEveryFileWholeOneAfterAnotherEachOnItsOwnConnection) {
  // Different seeds give each body different bytes, so no file can pass for another one.
  const std::string a = RandomBody(300000, 1), b = RandomBody(10, 2), c = RandomBody(70001, 3);
  server_.ServeFile("/a.bin", a);
  server_.ServeFile("/b.bin", b);
  server_.ServeFile("/c.bin", c);
  // An older, longer file is emptied, and a missing folder is made with its parents.
  std::filesystem::create_directories(dir_ / "old");
  { std::ofstream(dir_ / "old/b.bin") << std::string(50000, 'x'); }
  const std::string nested = dir_.folder() + "new/deeper";  // no '/' at the end
  // Entry 1's list has empty items around its only address and its file already holds 50000 bytes;
  // entry 2's folder lacks the trailing '/', which OpenCurrentFile adds before making the folders.
  Start({Entry(0, server_.Url("/a.bin"), dir_.folder(), "a.bin"),
         Entry(1, "||" + server_.Url("/b.bin") + "|", dir_.folder() + "old/", "b.bin"),
         Entry(2, server_.Url("/c.bin"), nested, "c.bin")});
  ASSERT_TRUE(Finished());
  // Each file is opened before its bytes and reported done after it was closed; OnAllDone comes
  // once, after the last file.
  EXPECT_EQ(log_.events, (Events{"open:a.bin", "done:0", "open:b.bin", "done:1", "open:c.bin", "done:2", "all"}));
  EXPECT_TRUE(dir_.Read("a.bin") == a);
  EXPECT_TRUE(dir_.Read("old/b.bin") == b);
  EXPECT_TRUE(dir_.Read("new/deeper/c.bin") == c);
  EXPECT_GT(log_.progress, 0);
  // The sum of the three lengths holds because each file came in one try; a reopened file takes
  // back what an earlier try had counted.
  EXPECT_EQ(session_->job_done(), static_cast<int64_t>(a.size() + b.size() + c.size()));
  EXPECT_EQ(session_->current_file(), nullptr);
  EXPECT_FALSE(session_->has_connection());
  // After the last file current_ is null, and FinishFile has already closed the file and dropped
  // its connection.
  EXPECT_FALSE(session_->file_open());
  const auto& files = session_->files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]->size, a.size());
  EXPECT_EQ(files[0]->received, a.size());
  EXPECT_STREQ(files[2]->job_name, "job");
  ASSERT_EQ(server_.requests().size(), 3u);
  // Every request asks from byte 0, because OpenCurrentFile sets length_at_opening to 0 just
  // before Request formats the Range header.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.Header("Range"), "bytes=0-") << r.target;
  EXPECT_EQ(server_.accepted(), 3);
  // Three accepted connections with a peak of one: each file gets its own connection, and the one
  // before is gone before the next request.
  EXPECT_EQ(server_.peak_connections(), 1);
}

TEST_F(PlatformSessionTest, EntriesWithoutAddressOrFolderAreLeftOut) {
  server_.ServeFile("/a.bin", "abc");
  // Start skips entry 0 for its empty URL list and entry 1 for its empty folder; entry 3 keeps its
  // own index 3.
  Start({Entry(0, "", dir_.folder(), "x"), Entry(1, server_.Url("/a.bin"), "", "y"),
         Entry(3, server_.Url("/a.bin"), dir_.folder(), "a")});
  ASSERT_TRUE(Finished());
  EXPECT_EQ(log_.events, (Events{"open:a", "done:3", "all"}));
  EXPECT_EQ(session_->files().size(), 1u);
}

// A file whose list ends in '/' has no name to write into: the session stops there with the list
// (a job must end), alone or after the files before it.
TEST_F(PlatformSessionTest, FileWithoutANameEndsTheSessionWithItsListWhenItsTurnComes) {
  server_.ServeFile("/a.bin", "abc");
  server_.ServeFile("/c.bin", "cde");
  const std::string nameless = server_.Url("/dir/");
  struct Case {
    const char* name;
    std::vector<PlatformEntrySource> entries;
    Events events;
  } cases[] = {
      {"alone", {Entry(0, nameless, dir_.folder(), "")}, {"error:" + nameless}},
      {"among others",
       {Entry(0, server_.Url("/a.bin"), dir_.folder(), "a"), Entry(1, nameless, dir_.folder(), ""),
        Entry(2, server_.Url("/c.bin"), dir_.folder(), "c")},
       {"open:a", "done:0", "error:" + nameless}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so the events and flags of the case before cannot satisfy Finished.
    log_ = SessionLog();
    Start(c.entries);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(log_.events, c.events);
    EXPECT_FALSE(session_->has_connection());
    EXPECT_FALSE(session_->file_open());
  }
  // The session stops at the nameless file: neither it nor any file after it is asked for.
  EXPECT_EQ(RequestsFor("/dir/"), 0);
  EXPECT_EQ(RequestsFor("/c.bin"), 0);
  // Request logs the URL list for this failure, not an address taken from it.
  EXPECT_NE(ServiceLog().find("] [HiveFetchLib] WriteFileOpen Failed : " + nameless + "\r\n"), std::string::npos)
      << ServiceLog();
}

// How each answer of the first address is judged: tries used on it before the second address
// (which serves the file) is taken.
TEST_F(PlatformSessionTest, EachAddressGetsThreeTriesThenTheNext) {
  const std::string body = RandomBody(5000, 7);
  struct Case {
    const char* name;
    HttpReply reply;
    int requests_to_first;
    // Bytes of the first address's tries in the file's received count, where a row pins them.
    std::optional<uint64_t> received_from_first = std::nullopt;
  } cases[] = {
      {"404", HttpReply::Status(404, "Not Found", "nope"), 3},
      {"500", HttpReply::Status(500, "Oops", ""), 3},
      {"301 is not followed", HttpReply::Status(301, "Moved", "", {"Location: /b.bin"}), 3},
      {"no Content-Length", HttpReply::Raw("HTTP/1.1 200 OK\r\n\r\nabc", true), 3},
      {"closed in the body", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true), 3},
      // Never complete: the idle time-out ends it.
      {"200 without a body", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), 3},
      // Only the range asked for, from byte 0, is the file.
      {"206 from byte 100",
       HttpReply::Status(206, "Partial Content", body.substr(100), {"Content-Range: bytes 100-4999/5000"}), 3},
      {"206 without a Content-Range", HttpReply::Status(206, "Partial Content", body), 3},
      {"206 of the first part only",
       HttpReply::Status(206, "Partial Content", body.substr(0, 100), {"Content-Range: bytes 0-99/5000"}), 3},
      {"206 with a Content-Range of another unit",
       HttpReply::Status(206, "Partial Content", body, {"Content-Range: items 0-4999/5000"}), 3},
      // A part of the body, under a range that names the whole file.
      {"206 of the whole file with a body of 100 bytes",
       HttpReply::Status(206, "Partial Content", body.substr(0, 100), {"Content-Range: bytes 0-4999/5000"}), 3},
      {"206 of an unknown total with a body of 100 bytes",
       HttpReply::Status(206, "Partial Content", body.substr(0, 100), {"Content-Range: bytes 0-4999/*"}), 3},
      // Its last byte plus one wraps to its total of 0.
      {"206 of a total of 0", HttpReply::Status(206, "Partial Content", body, {"Content-Range: bytes 0-18446744073709551615/0"}),
       3},
      // The same wrap, to a Content-Length of 0 and an unknown total, with bytes after the head:
      // taken as the file, they would be written (a length of 0 bounds nothing) and reported.
      {"206 of an unknown total whose last byte plus one wraps to its Content-Length of 0",
       HttpReply::Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-18446744073709551615/*\r\n"
                      "Content-Length: 0\r\n\r\n" +
                          body,
                      true),
       3, 0},
      {"chunked", HttpReply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), 3},
      // Its chunk lines are exactly as long as the length: still not the file.
      {"chunked with a length",
       HttpReply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 13\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), 3},
  };
  // The second address always serves the whole body, so every case must end with the file whole
  // after the first address used its three tries.
  server_.ServeFile("/b.bin", body);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = SessionLog();
    // The pointer difference is the case's index, giving each case its own path such as
    // "/first-3", so RequestsFor counts only that case's tries.
    const std::string first = "/first-" + std::to_string(&c - cases);
    server_.On(first, c.reply);
    // After three failed tries TryAgain moves url_index_ to the second address, resets tries_ and
    // redirects_, and asks again.
    Start({Entry(0, server_.Url(first) + "|" + server_.Url("/b.bin"), dir_.folder(), "f.bin")});
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(log_.all_done);
    EXPECT_EQ(RequestsFor(first), c.requests_to_first);
    // The file holds exactly the body although failed tries wrote into it, because every try opens
    // and empties the file first.
    EXPECT_TRUE(dir_.Read("f.bin") == body);
    // Only the last try's bytes stay in job_done: each reopening subtracts the counted bytes of
    // the try before.
    EXPECT_EQ(session_->job_done(), static_cast<int64_t>(body.size()));
    if (c.received_from_first) {
      // received keeps every try's bytes, so for the wrapped range it must be 0 from the first
      // address plus 5000 from the second: RangeStartsTheFile refuses a last byte of UINT64_MAX,
      // so nothing was written.
      EXPECT_EQ(session_->files()[0]->received, *c.received_from_first + body.size());
    }
  }
}

TEST_F(PlatformSessionTest, GivesUpWithTheLastAddressAfterThreeTriesOfEach) {
  const std::string b = server_.Url("/b.bin");
  server_.On("/b.bin", HttpReply::Status(404, "Not Found", ""));
  // Three connect failures on the refused address, then three 404s on the second, each try
  // reopening the file: six open events in all.
  Start({Entry(0, RefusedUrl("/a.bin") + "|" + b, dir_.folder(), "f.bin"),
         Entry(1, server_.Url("/never.bin"), dir_.folder(), "g.bin")});
  ASSERT_TRUE(Finished());
  // Every try opened (emptied) the file anew.
  EXPECT_EQ(log_.events, (Events{"open:f.bin", "open:f.bin", "open:f.bin", "open:f.bin", "open:f.bin",
                                 "open:f.bin", "error:" + b}));
  EXPECT_EQ(RequestsFor("/b.bin"), 3);
  // Giving up ends the session: the next file is never requested.
  EXPECT_EQ(RequestsFor("/never.bin"), 0);
  EXPECT_NE(ServiceLog().find("] [HiveFetchLib] TryMax Over : " + b + "\r\n"), std::string::npos) << ServiceLog();
  EXPECT_FALSE(session_->has_connection());
  EXPECT_FALSE(session_->file_open());
  ASSERT_NE(session_->current_file(), nullptr);
  // current_file stays on the file that failed instead of becoming null.
  EXPECT_EQ(session_->current_file()->index, 0u);
}

TEST_F(PlatformSessionTest, RedirectsOf302And303AreFollowedWithFreshTries) {
  const std::string body = RandomBody(20000, 9);
  server_.ServeFile("/real.bin", body);
  // Two failures, then a redirect: the new address gets three tries of its own.
  int first_requests = 0;
  // Two 404s use two tries; the 302 on the third resets tries_ to 0, so the new address starts
  // with three tries of its own.
  server_.On("/a", [&](const trxtest::HttpRequestSeen&) {
    return ++first_requests < 3 ? HttpReply::Status(404, "Not Found", "")
                                : HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/b")});
  });
  int second_requests = 0;
  // The same pattern on the second address: two 500s, then a 303 to the real file, which is
  // fetched in one request.
  server_.On("/b", [&](const trxtest::HttpRequestSeen&) {
    return ++second_requests < 3 ? HttpReply::Status(500, "Oops", "")
                                 : HttpReply::Status(303, "See Other", "", {"Location: " + server_.Url("/real.bin")});
  });
  Start({Entry(0, server_.Url("/a"), dir_.folder(), "r.bin")});
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(log_.all_done);
  EXPECT_TRUE(dir_.Read("r.bin") == body);
  EXPECT_EQ(first_requests, 3);
  EXPECT_EQ(second_requests, 3);
  EXPECT_EQ(RequestsFor("/real.bin"), 1);
}

TEST_F(PlatformSessionTest, ChunkedRedirectsAreFollowed) {
  const std::string body = RandomBody(3000, 11);
  server_.ServeFile("/real.bin", body);
  for (const char* status : {"302 Found", "303 See Other"}) {
    SCOPED_TRACE(status);
    log_ = SessionLog();
    // The first three characters of the status, giving "/chunked-302" and "/chunked-303".
    const std::string from = "/chunked-" + std::string(status, 3);
    server_.On(from, HttpReply::Raw(std::string("HTTP/1.1 ") + status + "\r\nLocation: " + server_.Url("/real.bin") +
                                    "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    const int real_before = RequestsFor("/real.bin");
    Start({Entry(0, server_.Url(from), dir_.folder(), "c.bin")});
    ASSERT_TRUE(Finished());
    // Two opens: following the redirect closes the file, and Request opens and empties it again
    // for the new address.
    EXPECT_EQ(log_.events, (Events{"open:c.bin", "open:c.bin", "done:0", "all"}));
    EXPECT_TRUE(dir_.Read("c.bin") == body);
    EXPECT_EQ(RequestsFor(from), 1);
    EXPECT_EQ(RequestsFor("/real.bin"), real_before + 1);
  }
}

TEST_F(PlatformSessionTest, RedirectWithoutLocationGivesUpAtOnce) {
  server_.On("/a", HttpReply::Status(302, "Found", ""));
  const std::string a = server_.Url("/a");
  // With no Location the session reports the error at once; the second address in the list is
  // never tried.
  Start({Entry(0, a + "|" + server_.Url("/b"), dir_.folder(), "r.bin")});
  ASSERT_TRUE(Finished());
  EXPECT_EQ(log_.events, (Events{"open:r.bin", "error:" + a}));
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] eNWHSC_HTTP_SEEOTHER  : " + a), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(PlatformSessionTest, EndlessRedirectsEndAsFailedTries) {
  // Each redirect resets tries_ and adds one to redirects_; once redirects_ reaches kMaxRedirects
  // the next 302 is treated as a failed try.
  server_.On("/loop", HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/loop")}));
  const std::string loop = server_.Url("/loop");
  Start({Entry(0, loop, dir_.folder(), "r.bin")});
  ASSERT_TRUE(Finished());
  ASSERT_FALSE(log_.events.empty());
  EXPECT_EQ(log_.events.back(), "error:" + loop);
  // The redirects followed, then three requests whose redirect was refused.
  EXPECT_EQ(RequestsFor("/loop"), static_cast<int>(CPlatformSession::kMaxRedirects) + 3);
}

TEST_F(PlatformSessionTest, RangeNotSatisfiableFinishesTheFileEmptyWhenItIsEmptyOrOfUnknownLength) {
  server_.ServeFile("/empty.bin", "");
  // A length of -1 (not known) and of 0 both let FinishFile accept a file with no bytes, so a 416
  // finishes it empty.
  for (int64_t size : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(size);
    log_ = SessionLog();
    { std::ofstream(dir_ / "e.bin") << "stale"; }
    Start({Entry(0, server_.Url("/empty.bin"), dir_.folder(), "e.bin", size)});
    ASSERT_TRUE(Finished());
    EXPECT_EQ(log_.events, (Events{"open:e.bin", "done:0", "all"}));
    EXPECT_TRUE(dir_.Exists("e.bin"));
    EXPECT_EQ(dir_.Read("e.bin"), "");
  }
}

// A file whose length is known (given or probed) is finished only when it holds exactly that many
// bytes; any other ending is a failed try of its address. The second address serves it whole.
TEST_F(PlatformSessionTest, FileOfKnownLengthEndingWithAnotherLengthIsAFailedTry) {
  const std::string body = RandomBody(5000, 21);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  struct Case {
    const char* name;
    HttpReply reply;
  } cases[] = {
      {"416 for a file that is not empty", HttpReply::Status(416, "Range Not Satisfiable", "")},
      {"Content-Length short of the file, whole body sent", HttpReply::Raw(head + "1000\r\n\r\n" + body)},
      {"Content-Length beyond the file, more body sent", HttpReply::Status(200, "OK", body + "extra")},
      {"206 with a part of the file",
       HttpReply::Raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/5000\r\nContent-Length: 100\r\n\r\n" +
                      body.substr(0, 100))},
      {"Content-Length one byte short of the file, that many bytes sent", HttpReply::Raw(head + "4999\r\n\r\n" + body)},
  };
  server_.ServeFile("/b.bin", body);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = SessionLog();
    const std::string first = "/short-" + std::to_string(&c - cases);
    server_.On(first, c.reply);
    // Every case gives the known length, which is what turns each short or long ending into a
    // failed try.
    Start({Entry(0, server_.Url(first) + "|" + server_.Url("/b.bin"), dir_.folder(), "k.bin",
                 static_cast<int64_t>(body.size()))});
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(log_.all_done);
    EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "done:0"), 1);
    EXPECT_EQ(RequestsFor(first), 3);
    EXPECT_TRUE(dir_.Read("k.bin") == body);
    EXPECT_EQ(session_->job_done(), static_cast<int64_t>(body.size()));
    // No try wrote past the file's length: three failed tries and the good one.
    EXPECT_LE(session_->files()[0]->received, 4 * body.size());
  }
}

TEST_F(PlatformSessionTest, FileOfKnownLengthThatNeverArrivesWholeGivesUpWithTheLastAddress) {
  const std::string url = server_.Url("/never-whole");
  // Every answer is a 416 for a file of known length 3000, so each try fails and the only address
  // is used up after three requests.
  server_.On("/never-whole", HttpReply::Status(416, "Range Not Satisfiable", ""));
  Start({Entry(0, url, dir_.folder(), "n.bin", 3000)});
  ASSERT_TRUE(Finished());
  EXPECT_EQ(log_.events.back(), "error:" + url);
  EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "done:0"), 0);
  EXPECT_EQ(RequestsFor("/never-whole"), 3);
  EXPECT_NE(ServiceLog().find("] [HiveFetchLib] TryMax Over : " + url + "\r\n"), std::string::npos);
}

TEST_F(PlatformSessionTest, RetryAfterAnEarlyCloseCountsOnlyTheBytesOnDisk) {
  const std::string body = RandomBody(4000, 11);
  int requests = 0;
  server_.On("/f", [&](const trxtest::HttpRequestSeen&) {
    ++requests;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n";
    // The first two answers close after 1000 and 2000 of the 4000 promised bytes; the third sends
    // all of them.
    if (requests < 3) return HttpReply::Raw(head + body.substr(0, 1000 * requests), true);
    return HttpReply::Raw(head + body);
  });
  Start({Entry(0, server_.Url("/f"), dir_.folder(), "f.bin")});
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(log_.all_done);
  EXPECT_TRUE(dir_.Read("f.bin") == body);
  // The job counts what the file holds; the file's received count keeps every try for the report.
  EXPECT_EQ(session_->job_done(), 4000);
  EXPECT_EQ(session_->files()[0]->received, 1000u + 2000u + 4000u);
}

TEST_F(PlatformSessionTest, StalledAnswerEndsByTheIdleTimeOutAndIsTriedAgain) {
  const std::string body = RandomBody(3000, 12);
  int requests = 0;
  server_.On("/f", [&](const trxtest::HttpRequestSeen&) {
    // The first answer sends two bytes and then stalls, so only the idle time-out can end that
    // try.
    return ++requests == 1 ? HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\nab").Then("rest", true)
                           : HttpReply::Status(200, "OK", body);
  });
  Start({Entry(0, server_.Url("/f"), dir_.folder(), "f.bin")});
  // Waits until the two bytes are counted, so the time-out is measured from the stall.
  ASSERT_TRUE(RunUntil([&] { return session_->job_done() == 2; }));
  const uint64_t before = clock_.MonotonicMs();
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(log_.all_done);
  EXPECT_EQ(requests, 2);
  // kIdleTimeoutPeriods is 3; the test expects at least three seconds of the test clock before the
  // second try ends the session.
  EXPECT_GE(clock_.MonotonicMs() - before, 3u * 1000u);  // three idle periods first
  EXPECT_TRUE(dir_.Read("f.bin") == body);
}

TEST_F(PlatformSessionTest, UnopenableAddressIsEndedByTheIdleTimeOut) {
  const std::string body = RandomBody(100, 13);
  server_.ServeFile("/b", body);
  // The ftp address uses its three tries before the loopback address serves the file: four open
  // events in all.
  Start({Entry(0, "ftp://nowhere/x|" + server_.Url("/b"), dir_.folder(), "f.bin")});
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(log_.all_done);
  EXPECT_EQ(std::count(log_.events.begin(), log_.events.end(), "open:f.bin"), 4);
  EXPECT_TRUE(dir_.Read("f.bin") == body);
}

TEST_F(PlatformSessionTest, ListOfSeparatorsOnlyGivesUpWithoutARequest) {
  server_.ServeFile("/a", "abc");
  // "||" splits into no addresses, so TakeUrlList keeps the list as current_url_ and Request
  // reports it without opening a file or sending a request.
  Start({Entry(0, server_.Url("/a"), dir_.folder(), "a"), Entry(1, "||", dir_.folder(), "b")});
  ASSERT_TRUE(Finished());
  EXPECT_EQ(log_.events, (Events{"open:a", "done:0", "error:||"}));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(dir_.Exists("b"));
}

TEST_F(PlatformSessionTest, FileThatCannotBeCreatedStopsTheSessionWithoutARequest) {
  { std::ofstream(dir_ / "plain-file") << "x"; }
  const std::string url = server_.Url("/a");
  // The folder lies under a regular file, so it cannot be made and the file cannot be created;
  // Settle replaces Finished because no connection is ever made.
  Start({Entry(0, url, dir_.folder() + "plain-file/sub/", "a")});
  Settle();
  EXPECT_EQ(log_.events, (Events{"error:" + url}));
  EXPECT_EQ(server_.accepted(), 0);
  const std::string log = ServiceLog();
  // CreateFile Failed logs errno, or EACCES when errno stayed 0.
  EXPECT_NE(log.find("] [HiveFetchLib] CreateFile Failed("), std::string::npos) << log;
  EXPECT_NE(log.find("] [HiveFetchLib] WriteFileOpen Failed : " + url + "\r\n"), std::string::npos) << log;
  EXPECT_FALSE(session_->has_connection());
}

TEST_F(PlatformSessionTest, FailedWriteIsReportedOnceAndNothingMoreIsFetched) {
  const std::string url = server_.Url("/big");
  const std::string body = RandomBody(200000, 14);
  server_.ServeFile("/big", body);
  server_.ServeFile("/next", "next");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  // With SIGXFSZ ignored, a write past the 1000-byte size limit fails with an error instead of
  // ending the test process.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Start({Entry(0, url, dir_.folder(), "big"), Entry(1, server_.Url("/next"), dir_.folder(), "next")});
  const bool ended = Finished();
  // The limit and the signal handler are restored before any assertion, so a failing assertion
  // cannot leave them in place.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(ended);
  // Settling after the end shows that the failed write is reported once and that nothing else
  // follows it.
  Settle();
  EXPECT_EQ(log_.events, (Events{"open:big", "code:513:" + url}));
  EXPECT_FALSE(session_->has_connection());
  EXPECT_FALSE(session_->file_open());
  EXPECT_EQ(RequestsFor("/next"), 0);
  // The write that failed wrote what fitted, and that is counted: the job's count and the file's
  // received count (which the agent report sends) are what the file holds.
  const std::string held = dir_.Read("big");
  // The failing write put 1000 bytes into the file before it failed; those bytes are in job_done
  // and received.
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_TRUE(held == body.substr(0, held.size()));
  EXPECT_EQ(session_->job_done(), static_cast<int64_t>(held.size()));
  EXPECT_EQ(session_->files()[0]->received, held.size());
}

TEST_F(PlatformSessionTest, NormalModeReceivesAtMostItsBudgetPerPeriod) {
  const std::string body = RandomBody(1000000, 15);
  server_.ServeFile("/f", body);
  struct Case {
    uint32_t high_speed;
    uint32_t budget;
  } cases[] = {{0, CPlatformSession::kNormalBytesPerPeriod}, {1, CPlatformSession::kHighSpeedBytesPerPeriod}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.high_speed);
    log_ = SessionLog();
    Start({Entry(0, server_.Url("/f"), dir_.folder(), "f.bin")}, c.high_speed);
    // Waits for the first data, then lets the period's budget run out before checking how much
    // arrived.
    ASSERT_TRUE(RunUntil([&] { return session_->job_done() > 0; }));
    Settle();
    // The head counts against the budget too.
    EXPECT_LE(session_->job_done(), static_cast<int64_t>(std::min<size_t>(c.budget, body.size())));
    EXPECT_GT(session_->job_done(), static_cast<int64_t>(std::min<size_t>(c.budget, body.size())) - 4096);
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(dir_.Read("f.bin") == body);
  }
}

TEST_F(PlatformSessionTest, ListenerMayDeleteTheSessionWhenAllIsDone) {
  server_.ServeFile("/a", "abc");
  Start({Entry(0, server_.Url("/a"), dir_.folder(), "a")});
  // From here on OnAllDone deletes the session, as the downloader does.
  log_.delete_on_all_done = &session_;
  ASSERT_TRUE(Finished());
  EXPECT_EQ(session_, nullptr);
  // The test expects the collector's count to fall to 0 after these steps once the connection is
  // released, showing that deleting the session from OnAllDone leaves no connection behind.
  RunUntil([] { return false; }, 8);  // the collector's sweep releases the connection
  EXPECT_EQ(tvCGarbageCollector::Instance()->GetCount(), 0);
}

TEST_F(PlatformSessionTest, DeletedMidBodyLeavesThePartialFileAndNoConnection) {
  // Three bytes of the ten promised arrive, then the rest is held back, so the session can be
  // deleted in the middle of the body.
  server_.On("/f", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").Then("defghij", true));
  Start({Entry(0, server_.Url("/f"), dir_.folder(), "f")});
  ASSERT_TRUE(RunUntil([&] { return session_->job_done() == 3; }));
  // The destructor clears alive_, drops the connection and closes the file, leaving the three
  // bytes already written on disk.
  session_.reset();
  Settle();
  EXPECT_EQ(dir_.Read("f"), "abc");
  EXPECT_TRUE(server_.PeerClosed(0));
  server_.Release();
  Settle();
  // No event after the deletion: neither the late bytes nor the closing reach the log.
  EXPECT_EQ(log_.events, (Events{"open:f"}));
}

// One file from nginx over HTTPS, trusted through the test CA.
TEST_F(PlatformSessionTest, FetchesOverHttpsFromNginx) {
  trxtest::NginxFixture nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  const std::string body = RandomBody(1500000, 16);
  nginx.AddFile("dir/a b.bin", body);
  cpSslInitialize();
  cpSslAddCertificate("nginx test CA", nginx.ca_pem().c_str());
  // The space in the path and in the name must come through the request and onto disk.
  Start({Entry(0, nginx.HttpsUrl("/dir/a b.bin"), dir_.folder(), "a b.bin")});
  // nginx answers in real time: one period end gives the connection its budget, then the clock
  // stands still so that no time-out can overtake a slow peer.
  RunPeriods(1);
  const bool finished = trxtest::PumpUntil([&] { return log_.all_done || log_.ended; }, 20000);
  // The session is deleted before cpSslCleanup, and the assertion waits until after both, so SSL
  // is cleaned up even when the fetch failed.
  session_.reset();
  cpSslCleanup();
  ASSERT_TRUE(finished);
  EXPECT_EQ(log_.events, (Events{"open:a b.bin", "done:0", "all"}));
  EXPECT_TRUE(dir_.Read("a b.bin") == body);
}

}  // namespace
