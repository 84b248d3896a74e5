#pragma once
// A stand-in for the download library's flat interface, linked into launcher tests in place of
// libdllib.so. Every entry point records its call; results and records are what the test put in;
// events are posted to the notify window the launcher gave DlInitialize, as the library posts
// them.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dllib/include/dllib.h"

namespace trxtest {

struct FakeJob {
  std::vector<std::string> files;  // "url|folder" per accepted DlAddJobFile
  std::set<std::string> keys;      // folder and name of each accepted file
  bool started = false;
  bool stopped = false;
  uint8_t highSpeed = 0;
  DlJobProgress progress{};
  std::deque<DlFileDoneRecord> done;
  std::deque<std::pair<uint32_t, std::string>> errors;
  uint64_t bytesNeeded = 0;
  std::vector<std::pair<uint8_t, uint8_t>> resumeAnswers;
};

class FakeDl {
 public:
  // The one instance the entry points use; Reset() empties it between tests.
  static FakeDl& Get();
  void Reset();

  // Call log, one line a call: "DlFetchData http://...", "DlCreateJob frostgleam", ...
  std::vector<std::string> calls;
  // A result other than 512 for the named entry point.
  std::map<std::string, uint32_t> results;
  uint32_t Result(const std::string& entry) const;
  // DlAddJobFile's refusal of one URL list: the file is not added; 514 also raises 528, as the
  // library does when it cannot make the folder. As the library does, it also refuses with 517 a
  // file whose folder and name (the text after the list's last '/') the job already holds.
  std::map<std::string, uint32_t> refusedFiles;

  DlNotifyWindow window = 0;
  bool initialized = false;
  std::string fetched;  // the body the next 522 hands out
  uint64_t sizeCheckTotal = 0;
  // The length of each address. When any is given, the size check's total is the sum over the lines
  // it was given (a line's address before its first '|'), as the library totals them.
  std::map<std::string, uint64_t> lengths;
  std::vector<std::string> sizeCheckLines;
  uint64_t freeSpace = UINT64_MAX;  // DlCheckFreeSpace compares against it
  DlJob nextJob = 1;
  std::map<DlJob, FakeJob> jobs;

  // Posts WM_DL_EVENT to the notify window.
  void Post(uint32_t code, uint64_t value = 0) const;
  // The calls whose line begins with `prefix`.
  std::vector<std::string> CallsOf(const std::string& prefix) const;
  // The last job made, or 0.
  DlJob lastJob() const { return jobs.empty() ? DL_NO_JOB : jobs.rbegin()->first; }
  // A finished-file record as the plain downloader writes it.
  static DlFileDoneRecord FileDone(uint32_t count, uint32_t done, const std::string& text);
};

}  // namespace trxtest
