/*
 * Tests a single job on its own. It checks how AddFile trims, completes and cuts each file's
 * address, folder and name, and which files it refuses. It checks how the job's name and code are
 * cut. It also checks when each posting raises an event and what the matching Take or Get call
 * then hands out. A recorder collects each event as code, job handle and user value, so the tests
 * can check that the handle, not the job id, is what the application sees.
 */
#include "core/job.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/event_recorder.h"
#include "platform/message_loop.h"
#include "testing/names/long_name.h"

namespace {

constexpr DlJob kHandle = 7;
constexpr uintptr_t kUser = 0x1234;

class JobTest : public ::testing::Test {
 protected:
  // Every event of the fixture's job reaches the recorder with user value kUser.
  JobTest() { job_.SetNotifyTarget(0, &EventRecorder::Callback, kUser); }

  uint32_t Add(const char* urls, const char* folder, const char* name = nullptr) {
    return job_.AddFile(urls, folder, name, -1, 1, 0);
  }
  void SetDone(uint64_t done) {
    DlJobProgress p = job_.GetProgressRecord();
    p.doneBytes = done;
    job_.SetProgress(p);
  }

  EventRecorder recorder_;
  CJob job_{3, kHandle};
};

TEST_F(JobTest, AddFileNormalisesFolderAndName) {
  struct Case {
    const char* urls;
    const char* folder;
    const char* name;
    const char* wantUrls;
    const char* wantFolder;
    const char* wantName;
  };
  const std::string fortyChars(40, 'n');
  const std::string longName(300, 'x');
  const std::string& hangul = trxtest::kLongHangulName;
  const std::string& hangulCut = trxtest::kLongHangulNameCut;
  const std::string hangulUrl = "http://h/a/" + hangul;
  // Each row gives the URL list, folder and name passed in, then the entry wanted. A folder gains
  // a trailing '/', and surrounding blanks and line ends leave the URL list. Without a name, or
  // with an empty one, the name is the text after the last slash or backslash of the list:
  // '..\\..\\e.bin' gives 'e.bin', and two alternatives give the second one's file name.
  const Case cases[] = {
      {"http://h/a/b.bin", "/games/x", nullptr, "http://h/a/b.bin", "/games/x/", "b.bin"},
      {"http://h/c.bin", "/games/y/", nullptr, "http://h/c.bin", "/games/y/", "c.bin"},
      {"  \thttp://h/a/d.bin \r\n", "/g", nullptr, "http://h/a/d.bin", "/g/", "d.bin"},
      {"http://h/a/..\\..\\e.bin", "/g", nullptr, "http://h/a/..\\..\\e.bin", "/g/", "e.bin"},
      {"http://h/a/one.bin|http://h/b/two.bin", "/g", nullptr, "http://h/a/one.bin|http://h/b/two.bin", "/g/",
       "two.bin"},
      {"http://h/a/f.bin", "/g", "Given.Name", "http://h/a/f.bin", "/g/", "Given.Name"},
      {"http://h/a/g.bin", "/g", "", "http://h/a/g.bin", "/g/", "g.bin"},
      {"http://h/a/g.bin", "/h", fortyChars.c_str(), "http://h/a/g.bin", "/h/", fortyChars.c_str()},
      // An address ending in a parent or current folder gives no name, never a way out.
      {"http://h/a/..", "/i", nullptr, "http://h/a/..", "/i/", ""},
      {"http://h/a/.", "/j", nullptr, "http://h/a/.", "/j/", ""},
      // No file name here holds more than 255 bytes: a longer one is cut, between two characters.
      {hangulUrl.c_str(), "/l", nullptr, hangulUrl.c_str(), "/l/", hangulCut.c_str()},
      {"http://h/a/m.bin", "/m", hangul.c_str(), "http://h/a/m.bin", "/m/", hangulCut.c_str()},
  };
  for (const Case& c : cases) {
    size_t before = job_.GetFileCount();
    ASSERT_EQ(Add(c.urls, c.folder, c.name), DL_RESULT_OK) << c.urls << " " << c.folder;
    const CJobFileEntry* e = job_.GetFile(before);
    ASSERT_NE(e, nullptr);
    // An entry's index is the file count before it was added: 0 for the first row, 1 for the next.
    EXPECT_EQ(e->index, before);
    EXPECT_EQ(e->urlList, c.wantUrls);
    EXPECT_EQ(e->folder, c.wantFolder);
    EXPECT_EQ(e->name, c.wantName);
    EXPECT_EQ(e->state, CJobFileEntry::kPending);
  }
  // Names that differ only past the cut are one file.
  const std::string sameOnceCut = "http://h/b/" + hangulCut + "\xEA\xB0\x80" + "other.bin";
  // Anything appended past the 255-byte cut vanishes, so this name becomes hangulCut in '/l',
  // which the loop already added.
  EXPECT_EQ(Add(sameOnceCut.c_str(), "/l"), DL_RESULT_FAILED);
  // A given name of 300 bytes is cut to 255; size and flag are stored as passed.
  ASSERT_EQ(job_.AddFile("http://h/z", "/k", longName.c_str(), 5, 0x1FF, 0), DL_RESULT_OK);
  const CJobFileEntry* last = job_.GetFile(job_.GetFileCount() - 1);
  EXPECT_EQ(last->name, std::string(255, 'x'));
  EXPECT_EQ(last->size, 5);
  EXPECT_EQ(last->flag, 0x1FFu);
  EXPECT_EQ(last->flag2, 0u);
}

TEST_F(JobTest, AddFileRefusals) {
  // '/D/X/' and '/D/X' name one folder, so the next file with the same name is the same path.
  ASSERT_EQ(Add("http://h/a/file.bin", "/D/X/"), DL_RESULT_OK);
  // The same folder and name is the same file; in other letters they are other files.
  EXPECT_EQ(Add("http://other/file.bin", "/D/X"), DL_RESULT_FAILED);
  EXPECT_EQ(Add("http://other/File.BIN", "/D/X"), DL_RESULT_OK);
  EXPECT_EQ(Add("http://other/file.bin", "/d/x"), DL_RESULT_OK);
  // A missing or empty URL list is refused with DL_RESULT_DISK_FULL, a missing or empty folder
  // with DL_RESULT_PATH_ACCESS.
  EXPECT_EQ(Add(nullptr, "/d"), DL_RESULT_DISK_FULL);
  EXPECT_EQ(Add("", "/d"), DL_RESULT_DISK_FULL);
  EXPECT_EQ(Add("http://h/q", nullptr), DL_RESULT_PATH_ACCESS);
  EXPECT_EQ(Add("http://h/q", ""), DL_RESULT_PATH_ACCESS);
  // No separator and no name: the key is the folder alone, so a second such file is refused.
  EXPECT_EQ(Add("noslash", "/e"), DL_RESULT_OK);
  EXPECT_EQ(Add("alsonone", "/e"), DL_RESULT_FAILED);
  // Four accepted: the first file, the two in other letters and the first one in '/e'.
  EXPECT_EQ(job_.GetFileCount(), 4u);

  job_.SetRunning();
  EXPECT_EQ(Add("http://h/r.bin", "/f"), DL_RESULT_FAILED);
  job_.SetCreated();  // stopped: takes files again
  EXPECT_EQ(Add("http://h/r.bin", "/f"), DL_RESULT_OK);
  // Completion leaves the job done, and a done job takes no more files.
  job_.PostComplete(0, 0);
  EXPECT_EQ(Add("http://h/s.bin", "/f"), DL_RESULT_FAILED);
  EXPECT_EQ(job_.GetFileCount(), 5u);
}

TEST_F(JobTest, NameAndCodeAreCut) {
  // The name keeps 32 characters and the code 3, each leaving room for its NUL.
  job_.SetName(std::string(40, 'J').c_str());
  job_.SetCode("ABCDE");
  EXPECT_EQ(std::string(job_.GetName()), std::string(32, 'J'));
  EXPECT_STREQ(job_.GetCode(), "ABC");
  ASSERT_EQ(Add("http://h/a", "/g"), DL_RESULT_OK);
  EXPECT_EQ(std::string(job_.GetFile(0)->jobName), std::string(32, 'J'));
  job_.SetName(nullptr);
  job_.SetCode("Z");
  EXPECT_STREQ(job_.GetName(), "");
  EXPECT_STREQ(job_.GetCode(), "Z");
}

TEST_F(JobTest, SizeInfoOnlyWhileRunningWithNothingDone) {
  job_.PostSizeInfo(1, 10);  // not running
  job_.SetRunning();
  job_.PostSizeInfo(2, 20);
  job_.PostSizeInfo(3, 30);
  SetDone(1);
  // Only the posts made while running with nothing done raise events, and the later one replaces
  // the earlier record.
  job_.PostSizeInfo(4, 40);  // bytes already done
  EXPECT_EQ(recorder_.events, (std::vector<EventRecord>{{DL_EVENT_JOB_SIZE, kHandle, kUser},
                                                        {DL_EVENT_JOB_SIZE, kHandle, kUser}}));
  DlJobSizeInfo info{99, 99};
  // Taking frees the record, so the second take leaves its output as it was.
  job_.TakeSizeInfo(&info);
  EXPECT_EQ(info.fileCount, 3u);
  EXPECT_EQ(info.totalBytes, 30u);
  DlJobSizeInfo again{99, 99};
  job_.TakeSizeInfo(&again);
  EXPECT_EQ(again.fileCount, 99u);
}

TEST_F(JobTest, ProgressOnlyWhileRunningWithBytesDone) {
  // Progress needs both the running state and bytes done; only the post after SetDone(5) counts.
  job_.PostProgress();
  job_.SetRunning();
  job_.PostProgress();  // nothing done yet
  SetDone(5);
  job_.PostProgress();
  job_.SetCreated();
  job_.PostProgress();
  EXPECT_EQ(recorder_.Codes(), std::vector<uint32_t>{DL_EVENT_JOB_PROGRESS});
}

TEST_F(JobTest, CompletionRaisesProgressFirstOnlyWithBytesDone) {
  ASSERT_EQ(Add("http://h/a", "/g"), DL_RESULT_OK);
  ASSERT_EQ(Add("http://h/b", "/g"), DL_RESULT_OK);
  job_.SetRunning();
  // Nothing done: completion raises only its own event and leaves the job done.
  job_.PostComplete(4, 5);
  EXPECT_EQ(recorder_.Codes(), std::vector<uint32_t>{DL_EVENT_JOB_COMPLETE});
  EXPECT_EQ(job_.GetState(), CJob::kDone);

  recorder_.events.clear();
  job_.SetRunning();
  SetDone(9);
  job_.PostComplete(6, 7);
  EXPECT_EQ(recorder_.Codes(), (std::vector<uint32_t>{DL_EVENT_JOB_PROGRESS, DL_EVENT_JOB_COMPLETE}));

  DlJobResult result{};
  // The result holds the entry count and the two values of the latest completion.
  job_.TakeResult(&result);
  EXPECT_EQ(result.fileCount, 2u);
  EXPECT_EQ(result.value1, 6u);
  EXPECT_EQ(result.value2, 7u);
  DlJobResult again{1, 1, 1};
  job_.TakeResult(&again);
  EXPECT_EQ(again.fileCount, 1u);
}

TEST_F(JobTest, FileDoneOncePerEntryWithItsText) {
  ASSERT_EQ(Add("http://h/a/One.bin", "/dl"), DL_RESULT_OK);
  ASSERT_EQ(Add("http://h/a/two.bin", "/dl"), DL_RESULT_OK);
  DlJobProgress p{};
  p.fileCount = 2;
  job_.SetProgress(p);

  // The path must match an entry's folder and name exactly, letter case included, so these two
  // raise nothing.
  job_.PostFileDone("/dl/nothere.bin", "x");
  job_.PostFileDone("/DL/one.BIN", "other letters");  // another file's path: nothing
  job_.PostFileDone("/dl/One.bin", "http://h/a/One.bin");
  // The entry is already done, so a second report is ignored.
  job_.PostFileDone("/dl/One.bin", "again");
  job_.PostFileDone("/dl/two.bin", "/final/two.bin", std::string(2000, 't').c_str());
  EXPECT_EQ(recorder_.Codes(), (std::vector<uint32_t>{DL_EVENT_FILE_DONE, DL_EVENT_FILE_DONE}));
  EXPECT_EQ(job_.GetFile(0)->state, CJobFileEntry::kDone);

  DlFileDoneRecord r{};
  job_.TakeFileDone(&r);
  // filesDone counts the entries reported so far.
  EXPECT_EQ(r.fileCount, 2u);
  EXPECT_EQ(r.filesDone, 1u);
  // Without a final path the text is the given text, a comma and the entry's path.
  EXPECT_STREQ(r.text, "http://h/a/One.bin,/dl/One.bin");
  job_.TakeFileDone(&r);
  EXPECT_EQ(r.filesDone, 2u);
  // The record holds at most 1023 bytes of text, so the 2000-byte text comes out as its first
  // 1023.
  EXPECT_EQ(std::strlen(r.text), 1023u);
  EXPECT_EQ(std::string(r.text), std::string(1023, 't'));
  DlFileDoneRecord untouched{};
  untouched.filesDone = 77;
  job_.TakeFileDone(&untouched);
  EXPECT_EQ(untouched.filesDone, 77u);

  // Already done, so no third event even with a new text.
  job_.PostFileDone("/dl/two.bin", "", "short");
  EXPECT_EQ(recorder_.events.size(), 2u);  // already done
}

TEST_F(JobTest, ErrorsQueueInOrder) {
  job_.PostError(DL_ERROR_JOB_FAILED, "refused by engine");
  job_.PostError(DL_ERROR_NETWORK_LOST);
  job_.PostError(DL_ERROR_DISK_FULL, "");
  EXPECT_EQ(recorder_.Codes(), std::vector<uint32_t>(3, DL_EVENT_JOB_ERROR));

  // The oldest error's text is 17 bytes, so the length with its NUL is 18.
  EXPECT_EQ(job_.GetErrorLength(), 18u);
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  DlJobError e{0, buffer};
  job_.TakeError(&e);
  EXPECT_EQ(e.code, DL_ERROR_JOB_FAILED);
  EXPECT_STREQ(buffer, "refused by engine");

  // The next error has no text: length 0, and TakeError leaves the buffer alone.
  EXPECT_EQ(job_.GetErrorLength(), 0u);
  std::memset(buffer, '#', sizeof buffer);
  job_.TakeError(&e);
  EXPECT_EQ(e.code, DL_ERROR_NETWORK_LOST);
  EXPECT_EQ(buffer[0], '#');
  job_.TakeError(&e);
  EXPECT_EQ(e.code, DL_ERROR_DISK_FULL);

  e.code = 1;
  job_.TakeError(&e);
  EXPECT_EQ(e.code, DL_RESULT_OK);
  EXPECT_EQ(buffer[0], '#');
}

TEST_F(JobTest, ProgressNameIsHandedOutWithItsEnd) {
  DlJobProgress p{};
  std::memset(p.currentName, 'n', sizeof p.currentName);  // a downloader that left no NUL
  p.totalBytes = 100;
  job_.SetProgress(p);
  DlJobProgress out;
  // The output is filled with 0xAB bytes so only what GetProgress writes can pass.
  std::memset(&out, 0xAB, sizeof out);
  job_.GetProgress(&out);
  EXPECT_EQ(out.totalBytes, 100u);
  // The name comes out as its first 65 bytes with a NUL at index 65.
  EXPECT_EQ(std::strlen(out.currentName), 65u);
  EXPECT_EQ(out.currentName[65], '\0');
}

TEST_F(JobTest, ResumeQueryCarriesTheHandle) {
  job_.PostResumeQuery();
  EXPECT_EQ(recorder_.events, (std::vector<EventRecord>{{DL_EVENT_RESUME_QUERY, kHandle, kUser}}));
}

TEST(JobEventTargetTest, WindowGetsPostsAndCallbackIsOptional) {
  platform::MessageLoop loop;
  std::vector<platform::Message> seen;
  platform::WindowId window = loop.CreateWindow([&](const platform::Message& m) {
    seen.push_back(m);
    return intptr_t{0};
  });
  CJob job(0, 42);
  // A window alone, no callback: events arrive only as posted messages.
  job.SetNotifyTarget(window, nullptr, 0);
  job.PostError(DL_ERROR_NETWORK_LOST);
  loop.RunUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  // The message carries the event code in wParam and the job's handle in lParam.
  EXPECT_EQ(seen[0].message, WM_DL_EVENT);
  EXPECT_EQ(seen[0].wParam, DL_EVENT_JOB_ERROR);
  EXPECT_EQ(seen[0].lParam, 42);

  // Both set: the post and the call.
  EventRecorder recorder;
  // With both targets set, each event is posted and the callback is also called with the user
  // value 5.
  job.SetNotifyTarget(window, &EventRecorder::Callback, 5);
  job.PostResumeQuery();
  loop.RunUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(recorder.events, (std::vector<EventRecord>{{DL_EVENT_RESUME_QUERY, 42, 5}}));
  loop.DestroyWindow(window);
}

}  // namespace
