// In-memory downloads and the size check through the flat interface, against the scripted HTTP
// server and nginx on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Lib_SSL/openssl_session.h"
#include "api/e2e_fixture.h"
#include "api/library_thread_test_support.h"
#include "testing/nginx/nginx_fixture.h"

namespace {

using dlapitest::Event;
using dlapitest::LibraryFixture;
using trxtest::HttpReply;

std::string Fetched() {
  uint64_t size = 0;
  if (DlGetFetchedDataSize(&size) != DL_RESULT_OK) return "<no size>";
  std::string bytes(size, '\0');
  DlDataBuffer io{bytes.data(), size};
  if (DlGetFetchedData(&io) != DL_RESULT_OK) return "<no data>";
  return bytes;
}

class LibraryFetchTest : public LibraryFixture {};

TEST_F(LibraryFetchTest, FetchedFileIsCopiedOutAfterItsEvent) {
  Start(5);
  server_.On("/list.txt", HttpReply::Status(200, "OK", "http://127.0.0.1/a.bin\nhttp://127.0.0.1/b.bin\n"));
  // An empty address starts nothing and raises nothing.
  EXPECT_EQ(DlFetchData(""), DL_RESULT_OK);
  EXPECT_EQ(DlFetchData(server_.Url("/list.txt").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_READY));

  EXPECT_EQ(window_.events().back(), (Event{DL_EVENT_DATA_READY, 0, 0}));
  for (const Event& e : window_.events()) EXPECT_TRUE(e.code == DL_EVENT_DATA_READY || e.code == DL_EVENT_DATA_TICK);
  EXPECT_EQ(recorder_.events().back(), (Event{DL_EVENT_DATA_READY, 0, 5}));
  EXPECT_EQ(Fetched(), "http://127.0.0.1/a.bin\nhttp://127.0.0.1/b.bin\n");

  // A buffer one byte off takes nothing.
  std::string small(44, 'x');
  DlDataBuffer io{small.data(), small.size()};
  EXPECT_EQ(DlGetFetchedData(&io), DL_RESULT_FAILED);
  EXPECT_EQ(small, std::string(44, 'x'));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/list.txt");
}

TEST_F(LibraryFetchTest, RedirectIsFollowedAndAFailureRaises523) {
  Start();
  server_.On("/old", HttpReply::Status(302, "Found", "", {"Location: " + server_.Url("/new")}));
  server_.On("/new", HttpReply::Status(200, "OK", "moved"));
  ASSERT_EQ(DlFetchData(server_.Url("/old").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_READY));
  EXPECT_EQ(Fetched(), "moved");

  ASSERT_EQ(DlFetchData(server_.Url("/missing").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_FAILED));
  EXPECT_EQ(window_.events().back(), (Event{DL_EVENT_DATA_FAILED, 0, 0}));
}

// The callback runs on the library thread with the library lock held; the lock is re-entrant, so
// it may call entry points there.
std::atomic<uint32_t> g_sizeResult{0};
std::atomic<uint64_t> g_sizeSeen{0};
void CallbackThatAsksForTheSize(uint32_t code, uint32_t, uintptr_t) {
  if (code != DL_EVENT_DATA_READY) return;
  uint64_t size = 0;
  g_sizeResult = DlGetFetchedDataSize(&size);
  g_sizeSeen = size;
}

TEST_F(LibraryFetchTest, CallbackOnTheLibraryThreadMayCallEntryPoints) {
  g_sizeResult = 0;
  g_sizeSeen = 0;
  ASSERT_EQ(DlInitialize(window_.id(), &CallbackThatAsksForTheSize, 0), DL_RESULT_OK);
  server_.On("/list.txt", HttpReply::Status(200, "OK", "12345"));
  ASSERT_EQ(DlFetchData(server_.Url("/list.txt").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([] { return g_sizeResult.load() != 0; }));
  EXPECT_EQ(g_sizeResult.load(), DL_RESULT_OK);
  EXPECT_EQ(g_sizeSeen.load(), 5u);
}

TEST_F(LibraryFetchTest, FinalizeWhileAFetchHangsEndsCleanly) {
  Start();
  server_.On("/list.txt", HttpReply::Stall());
  ASSERT_EQ(DlFetchData(server_.Url("/list.txt").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([&] { return server_.requests().size() == 1; }));
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  EXPECT_EQ(DlGetFetchedDataSize(nullptr), DL_RESULT_FAILED);
  // And the library starts again on a clean network core.
  Start();
  server_.On("/again", HttpReply::Status(200, "OK", "again"));
  ASSERT_EQ(DlFetchData(server_.Url("/again").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_READY));
  EXPECT_EQ(Fetched(), "again");
}

// The library thread stuck in a callback when the application finalizes: it cannot be killed,
// so it is left to end by itself, and destroys its own manager once the callback returns.
std::mutex g_stuckMutex;
std::condition_variable g_stuckChanged;
bool g_stuckInside = false;
bool g_stuckRelease = false;
void CallbackThatBlocks(uint32_t code, uint32_t, uintptr_t) {
  if (code != DL_EVENT_DATA_READY) return;
  std::unique_lock lock(g_stuckMutex);
  g_stuckInside = true;
  g_stuckChanged.notify_all();
  g_stuckChanged.wait(lock, [] { return g_stuckRelease; });
}

TEST_F(LibraryFetchTest, ThreadStuckInACallbackIsLeftToEndByItself) {
  g_stuckInside = false;
  g_stuckRelease = false;
  ASSERT_EQ(DlInitialize(window_.id(), &CallbackThatBlocks, 0), DL_RESULT_OK);
  server_.On("/list.txt", HttpReply::Status(200, "OK", "x"));
  ASSERT_EQ(DlFetchData(server_.Url("/list.txt").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([] {
    std::lock_guard lock(g_stuckMutex);
    return g_stuckInside;
  }));
  SetLibraryThreadBoundsForTesting(0, 50);
  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  auto lines = dlapitest::ServiceLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[HiveFetchLib] Library thread still running, left to end by itself"),
            lines.end());
  {
    std::lock_guard lock(g_stuckMutex);
    g_stuckRelease = true;
  }
  g_stuckChanged.notify_all();
  SetLibraryThreadBoundsForTesting(0, 0);
  // The next start waits for the old thread's clean-up, then builds a fresh library.
  Start();
  server_.On("/again", HttpReply::Status(200, "OK", "again"));
  ASSERT_EQ(DlFetchData(server_.Url("/again").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_READY));
  EXPECT_EQ(Fetched(), "again");
}

// The application finalizes from its callback on the library thread: no wait for itself.
std::atomic<bool> g_finalizedInside{false};
void CallbackThatFinalizes(uint32_t code, uint32_t, uintptr_t) {
  if (code != DL_EVENT_DATA_READY) return;
  DlFinalize();
  g_finalizedInside = true;
}

TEST_F(LibraryFetchTest, FinalizeFromACallbackOnTheLibraryThreadDoesNotWaitForItself) {
  g_finalizedInside = false;
  ASSERT_EQ(DlInitialize(window_.id(), &CallbackThatFinalizes, 0), DL_RESULT_OK);
  server_.On("/list.txt", HttpReply::Status(200, "OK", "x"));
  ASSERT_EQ(DlFetchData(server_.Url("/list.txt").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(window_.PumpUntil([] { return g_finalizedInside.load(); }));
  EXPECT_EQ(DlGetUserValue(), 0u);
  EXPECT_EQ(DlFetchData(server_.Url("/list.txt").c_str()), DL_RESULT_FAILED);
  // The thread ends once the callback has returned, and the library starts again.
  Start();
  server_.On("/again", HttpReply::Status(200, "OK", "again"));
  ASSERT_EQ(DlFetchData(server_.Url("/again").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_READY));
  EXPECT_EQ(Fetched(), "again");
}

// An address the network core cannot open makes no connect: the idle time-out ends the fetch and
// each length request, and the failure comes later from the library thread, never from inside the
// entry point. The library's clock is stepped, so the time-outs pass without real waiting.
class LibraryFetchSteppedTest : public dlapitest::SteppedLibraryFixture {};

TEST_F(LibraryFetchSteppedTest, AddressThatCannotBeOpenedFailsByTheIdleTimeOutOnTheLibraryThread) {
  StartStepped();
  auto raised = [&](uint32_t code) {
    std::vector<uint32_t> codes = recorder_.codes();
    return std::count(codes.begin(), codes.end(), code);
  };
  auto posted = [&](uint32_t code) {
    std::vector<uint32_t> codes = window_.codes();
    return std::count(codes.begin(), codes.end(), code);
  };
  ASSERT_EQ(DlFetchData("ftp://127.0.0.1/list.txt"), DL_RESULT_OK);
  EXPECT_EQ(raised(DL_EVENT_DATA_FAILED), 0);
  ASSERT_EQ(DlAddSizeCheckUrl("ftp://127.0.0.1/a.bin"), DL_RESULT_OK);
  ASSERT_EQ(DlStartSizeCheck(), DL_RESULT_OK);
  EXPECT_EQ(raised(DL_EVENT_SIZE_CHECK_FAILED), 0);
  ASSERT_TRUE(RunUntil([&] {
    return raised(DL_EVENT_DATA_FAILED) > 0 && raised(DL_EVENT_SIZE_CHECK_FAILED) > 0 &&
           posted(DL_EVENT_DATA_FAILED) > 0 && posted(DL_EVENT_SIZE_CHECK_FAILED) > 0;
  })) << "the fetch and the size check never failed";
  EXPECT_EQ(raised(DL_EVENT_DATA_FAILED), 1);
  EXPECT_EQ(raised(DL_EVENT_SIZE_CHECK_FAILED), 1);
  // The fetch waits out its idle time-out, the size check three of its own.
  EXPECT_GE(steppedMs_, 3u * 2u * kStepMs) << "failed before the idle time-outs";
  auto lines = dlapitest::ServiceLogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[HiveFetchLib] CLCS RT(file:0)"), 3);
}

class LibrarySizeCheckTest : public LibraryFixture {};

TEST_F(LibrarySizeCheckTest, TotalOfTheListedFilesComesWith525) {
  Start();
  uint64_t total = 99;
  EXPECT_EQ(DlGetSizeCheckTotal(&total), DL_RESULT_OK);  // no check yet: untouched
  EXPECT_EQ(total, 99u);
  EXPECT_EQ(DlStartSizeCheck(), DL_RESULT_FAILED);
  EXPECT_EQ(DlGetJobBytesNeeded(0, &total), DL_RESULT_FAILED);

  server_.ServeFile("/a.bin", std::string(1000, 'a'));
  server_.ServeFile("/b.bin", std::string(234, 'b'));
  EXPECT_EQ(DlAddSizeCheckUrl(server_.Url("/a.bin").c_str()), DL_RESULT_OK);
  // Only the first address of a line is asked.
  EXPECT_EQ(DlAddSizeCheckUrl((server_.Url("/b.bin") + "|" + server_.Url("/missing")).c_str()), DL_RESULT_OK);
  EXPECT_EQ(DlStartSizeCheck(), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_SIZE_CHECK_DONE));
  EXPECT_EQ(DlGetSizeCheckTotal(&total), DL_RESULT_OK);
  EXPECT_EQ(total, 1234u);
  uint64_t needed = 0;
  EXPECT_EQ(DlGetJobBytesNeeded(0, &needed), DL_RESULT_OK);
  EXPECT_EQ(needed, 1234u);
}

TEST_F(LibrarySizeCheckTest, FileThatCannotBeSizedRaises526) {
  Start();
  server_.ServeFile("/a.bin", "aaaa");
  ASSERT_EQ(DlAddSizeCheckUrl(server_.Url("/a.bin").c_str()), DL_RESULT_OK);
  ASSERT_EQ(DlAddSizeCheckUrl(server_.Url("/missing").c_str()), DL_RESULT_OK);
  ASSERT_EQ(DlStartSizeCheck(), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_SIZE_CHECK_FAILED));
  EXPECT_EQ(recorder_.codes().back(), DL_EVENT_SIZE_CHECK_FAILED);
}

// nginx with a test CA: the skin archive and file list the launcher fetches over HTTPS.
class LibraryNginxTest : public LibraryFixture {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new trxtest::NginxFixture;
    started_ = nginx_->Start();
    if (!started_) return;
    nginx_->AddFile("skin.zip", std::string(70000, 'z'));
    nginx_->AddFile("files/a.bin", std::string(4096, 'a'));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    // A missing nginx fails the suite: skipped tests would pass it unseen.
    ASSERT_TRUE(started_) << "nginx: " << nginx_->error();
    LibraryFixture::SetUp();
    Start();
    // Trust anchors live with the library's TLS start-up: added after it, dropped at its end.
    cpSslAddCertificate("nginx test CA", nginx_->ca_pem().c_str());
  }
  static trxtest::NginxFixture* nginx_;
  static inline bool started_ = false;
};
trxtest::NginxFixture* LibraryNginxTest::nginx_ = nullptr;

TEST_F(LibraryNginxTest, SkinArchiveOverHttpsAndSizesOverBoth) {
  ASSERT_EQ(DlFetchData(nginx_->HttpsUrl("/skin.zip").c_str()), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_DATA_READY));
  EXPECT_EQ(Fetched(), std::string(70000, 'z'));

  ASSERT_EQ(DlAddSizeCheckUrl(nginx_->HttpsUrl("/skin.zip").c_str()), DL_RESULT_OK);
  ASSERT_EQ(DlAddSizeCheckUrl(nginx_->HttpUrl("/files/a.bin").c_str()), DL_RESULT_OK);
  ASSERT_EQ(DlStartSizeCheck(), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_SIZE_CHECK_DONE));
  uint64_t total = 0;
  EXPECT_EQ(DlGetSizeCheckTotal(&total), DL_RESULT_OK);
  EXPECT_EQ(total, 70000u + 4096u);
}

}  // namespace
