/*
 * Tests the update entry without a network. A recording listener shows which callback each OnData
 * call reaches and with which hash list. The tests cover the texts the constructor keeps, the type
 * given to an address, the hash-list-then-main order, refused input and the counting of tries.
 */
#include "engine/download_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/update_codes.h"

namespace {

const uint8_t kBytes[] = {'a', 'b', 'c', 'd'};

// Logs each call as text, keeps the context and returns whatever `answer` the test set, so the
// tests can see that OnData passes the listener's code through unchanged.
class FileListener : public IDownloadFileEventListener {
 public:
  uint32_t OnManifest(void* context, const uint8_t* data, uint64_t size) override {
    calls += "manifest " + std::string(reinterpret_cast<const char*>(data), size) + ";";
    last_context = context;
    return answer;
  }
  uint32_t OnFile(void* context, const std::vector<uint8_t>* hash_list, const uint8_t* data, uint64_t size) override {
    calls += "file " + std::string(reinterpret_cast<const char*>(data), size) + " hash " +
             (hash_list ? std::string(hash_list->begin(), hash_list->end()) : "none") + ";";
    last_context = context;
    return answer;
  }
  std::string calls;
  void* last_context = nullptr;
  uint32_t answer = kUpdateDone;
};

TEST(DownloadFileTest, KeepsOnlyGivenTextsAndNothingWithoutAMainAddress) {
  CDownloadFile full("http://h/e.7z", "http://h/e.hash", "rqDownload", "/x/");
  EXPECT_EQ(full.url(), "http://h/e.7z");
  EXPECT_EQ(full.hash_url(), "http://h/e.hash");
  EXPECT_EQ(full.name(), "rqDownload");
  EXPECT_EQ(full.folder(), "/x/");
  ASSERT_NE(full.hash_list(), nullptr);
  EXPECT_TRUE(full.hash_list()->empty());
  EXPECT_FALSE(full.IsManifest());

  // An empty hash address counts as absent, so no list is allocated.
  CDownloadFile no_hash("http://h/e.zip", "", nullptr, "/x/");
  EXPECT_EQ(no_hash.hash_list(), nullptr);
  EXPECT_EQ(no_hash.name(), "");

  CDownloadFile manifest("http://h/m.xml", nullptr, nullptr, nullptr);
  EXPECT_TRUE(manifest.IsManifest());

  // With an empty main address the constructor returns before keeping anything, so the other texts
  // are dropped as well.
  CDownloadFile empty("", "http://h/e.hash", "n", "/x/");
  EXPECT_EQ(empty.hash_url(), "");
  EXPECT_EQ(empty.name(), "");
  EXPECT_EQ(empty.folder(), "");
}

// A manifest entry checks IsManifest before comparing addresses, so any non-empty address is a
// manifest address, while an empty or null one is still unknown.
TEST(DownloadFileTest, TypeOfAnAddress) {
  CDownloadFile file("http://h/e.7z", "http://h/e.hash", "n", "/x/");
  CDownloadFile manifest("http://h/m.xml", nullptr, nullptr, nullptr);
  struct Case {
    CDownloadFile* entry;
    const char* url;
    uint32_t type;
  } cases[] = {
      {&file, "", kEntryTypeUnknown},
      {&file, nullptr, kEntryTypeUnknown},
      {&file, "http://h/e.hash", kEntryTypeHashList},
      {&file, "http://h/e.7z", kEntryTypeMain},
      {&file, "http://h/E.7z", kEntryTypeUnknown},  // compared exactly
      {&file, "http://h/other", kEntryTypeUnknown},
      {&manifest, "http://h/anything", kEntryTypeManifest},
      {&manifest, "", kEntryTypeUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry->GetType(c.url), c.type) << (c.url ? c.url : "null");
}

TEST(DownloadFileTest, HashListFirstThenMainDataWithTheKeptList) {
  FileListener listener;
  CDownloadFile file("http://h/e.7z", "http://h/e.hash", "n", "/x/");
  file.SetListener(&listener, &file);
  std::string next;
  ASSERT_TRUE(file.GetNextUrl(&next));
  EXPECT_EQ(next, "http://h/e.hash");
  EXPECT_TRUE(file.MatchesUrl("http://h/e.hash"));
  EXPECT_FALSE(file.MatchesUrl("http://h/e.7z"));

  uint32_t type = 99;
  const uint8_t hash[] = {'H', 'H'};
  // The hash list is consumed by the entry itself and never reaches the listener. That is why the
  // call log stays empty and the next URL becomes the main address.
  EXPECT_EQ(file.OnData("http://h/e.hash", hash, sizeof hash, &type), kUpdateDone);
  EXPECT_EQ(type, kEntryTypeHashList);
  EXPECT_FALSE(file.IsDone());
  EXPECT_EQ(listener.calls, "");
  file.GetNextUrl(&next);
  EXPECT_EQ(next, "http://h/e.7z");
  EXPECT_TRUE(file.MatchesUrl("http://h/e.7z"));

  // The listener's mismatch code comes back unchanged. IsDone still turns true, because the last
  // type is main whatever the code.
  listener.answer = kUpdateHashMismatch;
  EXPECT_EQ(file.OnData("http://h/e.7z", kBytes, sizeof kBytes, &type), kUpdateHashMismatch);
  EXPECT_EQ(type, kEntryTypeMain);
  EXPECT_TRUE(file.IsDone());
  EXPECT_EQ(listener.calls, "file abcd hash HH;");
  EXPECT_EQ(listener.last_context, &file);
  // A later try fetches only the main data and checks it against the same list.
  file.GetNextUrl(&next);
  EXPECT_EQ(next, "http://h/e.7z");
}

// Null or zero input returns kUpdateNoData before any address is compared. An unknown address is
// refused before the listener is called.
TEST(DownloadFileTest, RefusedData) {
  FileListener listener;
  CDownloadFile file("http://h/e.zip", nullptr, "n", "/x/");
  file.SetListener(&listener, &file);
  uint32_t type = 0;
  EXPECT_EQ(file.OnData(nullptr, kBytes, 4, &type), kUpdateNoData);
  EXPECT_EQ(file.OnData("http://h/e.zip", nullptr, 4, &type), kUpdateNoData);
  EXPECT_EQ(file.OnData("http://h/e.zip", kBytes, 0, &type), kUpdateNoData);
  EXPECT_EQ(file.OnData("http://h/e.zip", kBytes, 4, nullptr), kUpdateNoData);
  EXPECT_EQ(file.OnData("http://h/other.zip", kBytes, 4, &type), kUpdateUnknownAddress);
  EXPECT_EQ(listener.calls, "");
  EXPECT_EQ(file.OnData("http://h/e.zip", kBytes, 4, &type), kUpdateDone);
  EXPECT_EQ(listener.calls, "file abcd hash none;");

  // Without a listener, even the entry's own address is refused. The manifest entry still records
  // its type before refusing.
  CDownloadFile orphan("http://h/e.zip", nullptr, "n", "/x/");
  EXPECT_EQ(orphan.OnData("http://h/e.zip", kBytes, 4, &type), kUpdateUnknownAddress);
  CDownloadFile orphan_manifest("http://h/m.xml", nullptr, nullptr, nullptr);
  EXPECT_EQ(orphan_manifest.OnData("http://h/m.xml", kBytes, 4, &type), kUpdateUnknownAddress);
  EXPECT_EQ(type, kEntryTypeManifest);
}

TEST(DownloadFileTest, ManifestGoesToTheListener) {
  FileListener listener;
  listener.answer = kUpdateBadManifest;
  CDownloadFile manifest("http://h/m.xml", nullptr, nullptr, nullptr);
  manifest.SetListener(&listener, &manifest);
  uint32_t type = 0;
  EXPECT_EQ(manifest.OnData("http://h/m.xml", kBytes, 4, &type), kUpdateBadManifest);
  EXPECT_EQ(type, kEntryTypeManifest);
  EXPECT_TRUE(manifest.IsDone());
  EXPECT_EQ(listener.calls, "manifest abcd;");
}

TEST(DownloadFileTest, ThreeCountedTriesOrAnyNumberWhileUnlimited) {
  CDownloadFile file("http://h/e.zip", nullptr, "n", "/x/");
  // Trace: the counter goes 3 to 2, then a second acquire fails on busy alone and leaves the
  // counter as it is.
  EXPECT_TRUE(file.TryAcquire());
  EXPECT_FALSE(file.TryAcquire());  // busy
  EXPECT_FALSE(file.OnTryEnded(false));
  EXPECT_TRUE(file.TryAcquire());
  EXPECT_FALSE(file.OnTryEnded(false));
  EXPECT_TRUE(file.TryAcquire());
  // The counter is now 0, so the failed end returns true.
  EXPECT_TRUE(file.OnTryEnded(false));  // the third failure removes it
  EXPECT_FALSE(file.TryAcquire());

  CDownloadFile endless("http://h/e.zip", nullptr, "n", "/x/");
  // While unlimited, TryAcquire skips the decrement, so ten tries leave the counter untouched.
  endless.SetUnlimited(true);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(endless.TryAcquire());
    ASSERT_FALSE(endless.OnTryEnded(false));
  }
  // Tries made while unlimited are not counted afterwards.
  endless.SetUnlimited(false);
  EXPECT_EQ(endless.tries_left(), CDownloadFile::kTries);

  CDownloadFile ok("http://h/e.zip", nullptr, "n", "/x/");
  ASSERT_TRUE(ok.TryAcquire());
  // A successful end removes the entry whatever tries remain.
  EXPECT_TRUE(ok.OnTryEnded(true));
}

}  // namespace
