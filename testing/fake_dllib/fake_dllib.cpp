/*
 * Implements the fake download library: C entry points that reach the single FakeDl through F().
 * They log the call, take their result from the results table, and read or change the jobs,
 * fetched body and size-check data. Every entry point except DlGetUserValue logs. State stays
 * across calls until a test calls Reset. Events go out as WM_DL_EVENT messages to the window
 * stored by a successful DlInitialize.
 */
#include "testing/fake_dllib/fake_dllib.h"

#include <cstring>

#include "platform/message_loop.h"

namespace trxtest {

FakeDl& FakeDl::Get() {
  static FakeDl fake;
  return fake;
}

// Assigns a newly built instance, so every field returns to its default, including nextJob to 1
// and freeSpace to UINT64_MAX.
void FakeDl::Reset() { *this = FakeDl(); }

uint32_t FakeDl::Result(const std::string& entry) const {
  auto it = results.find(entry);
  // Entry points missing from results succeed.
  return it == results.end() ? DL_RESULT_OK : it->second;
}

void FakeDl::Post(uint32_t code, uint64_t value) const {
  // The event code and value go out as the message's two parameters.
  platform::PostMessage(static_cast<platform::WindowId>(window), WM_DL_EVENT, code, static_cast<intptr_t>(value));
}

std::vector<std::string> FakeDl::CallsOf(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // An empty prefix matches every call. A prefix longer than the line does not match.
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  }
  return out;
}

DlFileDoneRecord FakeDl::FileDone(uint32_t count, uint32_t done, const std::string& text) {
  DlFileDoneRecord record{};
  record.fileCount = count;
  record.filesDone = done;
  // The record is zero-initialised and the copy stops one byte short, so text stays NUL-terminated
  // and longer text is cut.
  std::strncpy(record.text, text.c_str(), sizeof record.text - 1);
  return record;
}

}  // namespace trxtest

namespace {

trxtest::FakeDl& F() { return trxtest::FakeDl::Get(); }

// Logs "entry" or "entry args" and returns the configured result. A call whose result is set to
// fail is still logged, even when it then changes nothing.
uint32_t Log(const std::string& entry, const std::string& args = {}) {
  F().calls.push_back(args.empty() ? entry : entry + " " + args);
  return F().Result(entry);
}

// A null string is logged and stored as "(null)" rather than being read.
std::string Text(const char* s) { return s ? s : "(null)"; }

// Returns a pointer into jobs. It stays valid until that job is erased or Reset runs.
trxtest::FakeJob* Job(DlJob job) {
  auto it = F().jobs.find(job);
  return it == F().jobs.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

uint32_t DlInitialize(DlNotifyWindow notifyWindow, DlEventCallback, uintptr_t) {
  const uint32_t r = Log("DlInitialize");
  // Only a successful call stores the window. After a failure, Post keeps using the earlier
  // window.
  if (r == DL_RESULT_OK) {
    F().window = notifyWindow;
    F().initialized = true;
  }
  return r;
}
uint32_t DlInitializeEx(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue, uint8_t) {
  // The extra last argument is ignored.
  return DlInitialize(notifyWindow, callback, userValue);
}
uint32_t DlFinalize(void) {
  Log("DlFinalize");
  F().initialized = false;
  return DL_RESULT_OK;
}
uintptr_t DlGetUserValue(void) { return 0; }

uint32_t DlFetchData(const char* url) { return Log("DlFetchData", Text(url)); }
uint32_t DlGetFetchedDataSize(uint64_t* size) {
  Log("DlGetFetchedDataSize");
  // An empty body counts as nothing fetched, so a zero-length body is never handed out.
  if (F().fetched.empty()) return DL_RESULT_FAILED;
  *size = F().fetched.size();
  return DL_RESULT_OK;
}
uint32_t DlGetFetchedData(DlDataBuffer* io) {
  Log("DlGetFetchedData");
  // The caller's buffer must be exactly the size that DlGetFetchedDataSize reported.
  if (!io || !io->data || io->size != F().fetched.size()) return DL_RESULT_FAILED;
  std::memcpy(io->data, F().fetched.data(), F().fetched.size());
  return DL_RESULT_OK;
}

uint32_t DlAddSizeCheckUrl(const char* line) {
  // The line is kept before the result is known, so a line whose call fails still counts in the
  // size-check total.
  F().sizeCheckLines.push_back(Text(line));
  return Log("DlAddSizeCheckUrl", Text(line));
}
uint32_t DlStartSizeCheck(void) { return Log("DlStartSizeCheck"); }
// When lengths is empty the total is sizeCheckTotal. Otherwise it is the sum over the given lines,
// keyed by each line's text before its first '|'. With lines "a|x" and "b" and lengths {a: 5, b:
// 7} the total is 12. An address not listed adds nothing. The total is written even when the
// configured result is a failure.
uint32_t DlGetSizeCheckTotal(uint64_t* total) {
  *total = F().sizeCheckTotal;
  if (!F().lengths.empty()) {
    *total = 0;
    for (const std::string& line : F().sizeCheckLines) {
      auto length = F().lengths.find(line.substr(0, line.find('|')));
      if (length != F().lengths.end()) *total += length->second;
    }
  }
  return Log("DlGetSizeCheckTotal");
}
uint32_t DlSetEngineTag(const char* text) { return Log("DlSetEngineTag", Text(text)); }

uint32_t DlCreateJob(DlJob* inOut, const char* code, const char* name) {
  const uint32_t r = Log("DlCreateJob", Text(code) + " " + Text(name));
  // A configured failure is returned as it is. A null inOut, or an inOut that already names a live
  // job, gives DL_RESULT_FAILED.
  if (r != DL_RESULT_OK || !inOut || Job(*inOut)) return r == DL_RESULT_OK ? DL_RESULT_FAILED : r;
  *inOut = F().nextJob++;
  // operator[] creates the job with default fields.
  F().jobs[*inOut];
  return DL_RESULT_OK;
}
uint32_t DlSetJobEngineFlag(DlJob job) { return Log("DlSetJobEngineFlag", std::to_string(job)); }
uint32_t DlAddJobFile(DlJob job, const char* urlList, const char* folder, const char* name, uint32_t sizeLow,
                      int32_t sizeHigh, uint32_t flag) {
  const uint32_t r = Log("DlAddJobFile", std::to_string(job) + " " + Text(urlList) + " " + Text(folder) + " " +
                                             Text(name) + " " + std::to_string(sizeLow) + " " +
                                             std::to_string(sizeHigh) + " " + std::to_string(flag));
  // A refusal is checked before the job and the configured result, so it wins even for an unknown
  // job. A path-access refusal also posts the folder-failure event with no job.
  if (auto refused = F().refusedFiles.find(Text(urlList)); refused != F().refusedFiles.end()) {
    if (refused->second == DL_RESULT_PATH_ACCESS) F().Post(DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_VALUE_NO_JOB);
    return refused->second;
  }
  trxtest::FakeJob* j = Job(job);
  if (!j || r != DL_RESULT_OK) return r == DL_RESULT_OK ? DL_RESULT_FAILED : r;
  const std::string list = Text(urlList);
  const size_t slash = list.find_last_of("/\\");
  if (!j->keys.insert(Text(folder) + (slash == std::string::npos ? "" : list.substr(slash + 1))).second) {
    return DL_RESULT_FAILED;
  }
  j->files.push_back(list + "|" + Text(folder));
  return DL_RESULT_OK;
}
uint32_t DlStartJob(DlJob job, uint8_t highSpeed) {
  const uint32_t r = Log("DlStartJob", std::to_string(job) + " " + std::to_string(highSpeed));
  if (trxtest::FakeJob* j = Job(job)) {
    // Started and the speed flag are recorded for a known job even when the configured result is a
    // failure.
    j->started = true;
    j->highSpeed = highSpeed;
  }
  return r;
}
uint32_t DlStopJob(DlJob job, uint32_t) {
  Log("DlStopJob", std::to_string(job));
  trxtest::FakeJob* j = Job(job);
  if (!j) return DL_RESULT_FAILED;
  j->stopped = true;
  return DL_RESULT_OK;
}
uint32_t DlDeleteJob(DlJob job) {
  Log("DlDeleteJob", std::to_string(job));
  // erase returns the number removed, 0 for an unknown id.
  return F().jobs.erase(job) ? DL_RESULT_OK : DL_RESULT_FAILED;
}

uint32_t DlGetJobProgress(DlJob job, DlJobProgress* out) {
  Log("DlGetJobProgress", std::to_string(job));
  trxtest::FakeJob* j = Job(job);
  if (!j) return DL_RESULT_FAILED;
  *out = j->progress;
  return DL_RESULT_OK;
}
uint32_t DlGetJobSizeInfo(DlJob job, DlJobSizeInfo*) {
  Log("DlGetJobSizeInfo", std::to_string(job));
  return Job(job) ? DL_RESULT_OK : DL_RESULT_FAILED;
}
uint32_t DlGetJobFileDone(DlJob job, DlFileDoneRecord* out) {
  Log("DlGetJobFileDone", std::to_string(job));
  trxtest::FakeJob* j = Job(job);
  if (!j) return DL_RESULT_FAILED;
  // With no queued record, out is left untouched and the call still succeeds.
  if (!j->done.empty()) {
    *out = j->done.front();
    j->done.pop_front();
  }
  return DL_RESULT_OK;
}
uint32_t DlGetJobResult(DlJob job, DlJobResult*) {
  Log("DlGetJobResult", std::to_string(job));
  return Job(job) ? DL_RESULT_OK : DL_RESULT_FAILED;
}
uint32_t DlGetJobErrorLength(DlJob job, uint32_t* length) {
  Log("DlGetJobErrorLength", std::to_string(job));
  trxtest::FakeJob* j = Job(job);
  if (!j) return DL_RESULT_FAILED;
  *length = j->errors.empty() || j->errors.front().second.empty()
                ? 0
                : static_cast<uint32_t>(j->errors.front().second.size() + 1);
  return DL_RESULT_OK;
}
uint32_t DlGetJobError(DlJob job, DlJobError* io) {
  Log("DlGetJobError", std::to_string(job));
  trxtest::FakeJob* j = Job(job);
  if (!j) return DL_RESULT_FAILED;
  // With nothing queued, the code reads as success.
  if (j->errors.empty()) {
    io->code = DL_RESULT_OK;
    return DL_RESULT_OK;
  }
  io->code = j->errors.front().first;
  // The text is copied with its NUL into the caller's buffer, sized from DlGetJobErrorLength. The
  // error is removed from the queue even when text is null.
  if (io->text && !j->errors.front().second.empty()) {
    std::memcpy(io->text, j->errors.front().second.c_str(), j->errors.front().second.size() + 1);
  }
  j->errors.pop_front();
  return DL_RESULT_OK;
}

uint32_t DlAnswerResume(DlJob job, uint8_t resume, uint8_t applyToAll) {
  const uint32_t r =
      Log("DlAnswerResume", std::to_string(job) + " " + std::to_string(resume) + " " + std::to_string(applyToAll));
  if (trxtest::FakeJob* j = Job(job)) j->resumeAnswers.emplace_back(resume, applyToAll);
  return r;
}
uint32_t DlGetJobBytesNeeded(DlJob job, uint64_t* bytes) {
  Log("DlGetJobBytesNeeded", std::to_string(job));
  trxtest::FakeJob* j = Job(job);
  *bytes = j ? j->bytesNeeded : F().sizeCheckTotal;
  return DL_RESULT_OK;
}
uint32_t DlCheckFreeSpace(const char* path, uint32_t neededLow, int32_t neededHigh) {
  // Joins the halves into a signed 64-bit count: high 1 and low 0 give 4294967296. A high half
  // with its top bit set makes the count negative.
  const int64_t needed = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(neededHigh)) << 32) | neededLow);
  Log("DlCheckFreeSpace", Text(path) + " " + std::to_string(needed));
  // Zero or negative needs always pass. Otherwise freeSpace must be strictly greater, so an equal
  // amount fails.
  return needed <= 0 || F().freeSpace > static_cast<uint64_t>(needed) ? DL_RESULT_OK : DL_RESULT_FAILED;
}

}  // extern "C"
