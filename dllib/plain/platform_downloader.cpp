#include "plain/platform_downloader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/job.h"
#include "core/service_log.h"
#include "plain/plain_util.h"
#include "plain/platform_file_size_checker.h"
#include "plain/platform_reporter.h"
#include "plain/platform_session.h"
#include "sync/mutex.h"
#include "timer/clock.h"

namespace {

constexpr size_t kProgressNameLength = DL_PROGRESS_NAME_SIZE - 1;

}  // namespace

PlatformJobRecord::PlatformJobRecord() = default;
PlatformJobRecord::~PlatformJobRecord() { ReleaseRecordWork(this); }

void ReleaseRecordWork(PlatformJobRecord* record) {
  if (record->checker) {
    record->checker->SetListener(nullptr, nullptr);
    record->checker.reset();
  }
  if (record->session) {
    record->session->SetListener(nullptr, nullptr);
    record->session.reset();
  }
}

std::vector<PlatformEntrySource> PlatformEntriesOf(const CJob& job) {
  std::vector<PlatformEntrySource> entries;
  for (size_t i = 0; i < job.GetFileCount(); ++i) {
    const CJobFileEntry* entry = job.GetFile(i);
    PlatformEntrySource e;
    e.index = entry->index;
    e.url_list = entry->urlList;
    e.folder = entry->folder;
    e.name = entry->name;
    e.job_name.assign(entry->jobName, strnlen(entry->jobName, sizeof(entry->jobName)));
    e.size = entry->size;
    entries.push_back(std::move(e));
  }
  return entries;
}

CPlatFormDownloader::CPlatFormDownloader() : reporter_(std::make_unique<CPlatformReporter>()) {}

CPlatFormDownloader::~CPlatFormDownloader() {
  {
    cpCMutexLock lock(GlobalLock());
    // No report at shutdown: the library is going away with its connections.
    while (!records_.empty()) RemoveRecord(records_.back().get());
    reporter_.reset();
  }
  LogFormat("[HiveFetchLib] CPlatFormDownloader Destroy");
}

bool CPlatFormDownloader::Owns(const PlatformJobRecord* record) const {
  if (record == nullptr) return false;
  return std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == record; });
}

PlatformJobRecord* CPlatFormDownloader::FindRecord(const CJob* job) const {
  for (const auto& r : records_) {
    if (r->job == job) return r.get();
  }
  return nullptr;
}

std::unique_ptr<PlatformJobRecord> CPlatFormDownloader::Unlink(PlatformJobRecord* record) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.get() == record; });
  if (it == records_.end()) return nullptr;
  std::unique_ptr<PlatformJobRecord> owned = std::move(*it);
  records_.erase(it);
  return owned;
}

void CPlatFormDownloader::RemoveRecord(PlatformJobRecord* record) {
  // Files already written stay on disk as they are.
  std::unique_ptr<PlatformJobRecord> owned = Unlink(record);
  if (owned) ReleaseRecordWork(owned.get());
}

uint32_t CPlatFormDownloader::Begin(CJob* job) {
  cpCMutexLock lock(GlobalLock());
  LogFormat("[HiveFetchLib] CPlatFormDownloader Begin");
  // A job begins afresh: whatever an earlier run left goes first.
  if (PlatformJobRecord* old = FindRecord(job)) RemoveRecord(old);
  auto record = std::make_unique<PlatformJobRecord>();
  record->job = job;
  PlatformJobRecord* r = record.get();
  records_.push_back(std::move(record));
  StartSizeCheck(r);
  return DL_RESULT_OK;
}

void CPlatFormDownloader::Stop(CJob* job) {
  PlatformJobRecord* record = FindRecord(job);
  if (record == nullptr) return;
  cpCMutexLock lock(GlobalLock());
  Report(record);
  RemoveRecord(record);
}

void CPlatFormDownloader::StartSizeCheck(PlatformJobRecord* record) {
  if (record->checker) {
    record->checker->SetListener(nullptr, nullptr);
    record->checker.reset();
  }
  record->checker = std::make_unique<CPlatformFileSizeChecker>();
  record->checker->SetListener(this, record);
  // Without a file to probe the result comes back from inside this call.
  record->checker->Start(PlatformEntriesOf(*record->job));
}

void CPlatFormDownloader::StartSession(PlatformJobRecord* record, const std::map<uint32_t, int64_t>& sizes) {
  if (record->session) {
    record->session->SetListener(nullptr, nullptr);
    record->session.reset();
  }
  record->session = std::make_unique<CPlatformSession>();
  record->session->SetListener(this, record);
  record->session->SetHighSpeed(record->job->GetHighSpeed());
  std::vector<PlatformEntrySource> entries = PlatformEntriesOf(*record->job);
  for (PlatformEntrySource& e : entries) {
    const auto size = sizes.find(e.index);
    if (size != sizes.end()) e.size = size->second;
  }
  record->session->Start(entries);
}

void CPlatFormDownloader::Report(const PlatformJobRecord* record) {
  // Still probing: nothing was fetched in this run.
  if (!record->session) return;
  QueueRunReport(reporter_.get(), record->session->files());
}

void CPlatFormDownloader::UpdateProgress(const PlatformJobRecord* record) {
  DlJobProgress p;
  std::memset(&p, 0, sizeof(p));
  const CPlatformSession* session = record->session.get();
  const int64_t done = session != nullptr ? session->job_done() : 0;
  const int64_t total = static_cast<int64_t>(record->total);
  p.totalBytes = record->total;
  p.doneBytes = static_cast<uint64_t>(done);
  p.fileCount = record->file_count;
  p.filesDone = session != nullptr ? record->files_completed : 0;
  const int64_t elapsed = ElapsedSeconds(record->start_time);
  // An average over the whole run since the sizes became known.
  const uint32_t speed = Speed(done, 0, elapsed);
  const int64_t remaining = RemainingSeconds(total, done, speed);
  p.speed = speed;
  p.elapsedSeconds = elapsed;
  p.remainingSeconds = remaining;
  p.percent = Percent(total, done);
  const PlatformFileCopy* file = session != nullptr ? session->current_file() : nullptr;
  if (file != nullptr) {
    p.currentIndex = file->index;
    p.currentSize = file->size;
    // What the file holds now: every try starts it from its first byte.
    p.currentDone = file->counted;
    p.currentSpeed = static_cast<int32_t>(speed);
    p.currentRemainingSeconds = remaining;
    p.currentPercent = Percent(static_cast<int64_t>(file->size), static_cast<int64_t>(file->counted));
    std::memcpy(p.currentName, file->name.data(), std::min(file->name.size(), kProgressNameLength));
  }
  SetJobProgress(record->job, p);
}

void CPlatFormDownloader::OnCheckComplete(void* user, const PlatformSizeCheckResult* result) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record) || result == nullptr) return;
  const PlatformSizeCheckResult sizes = *result;  // the checker may go while the session starts
  LogFormat("[HiveFetchLib] CPlatFormDownloader FileSizeCheck Completed");
  PostJobSizeInfo(record->job, sizes.file_count, sizes.total);
  // The application's callback may have stopped the job meanwhile.
  if (!Owns(record)) return;
  StartSession(record, sizes.sizes);
  if (!Owns(record)) return;
  record->total = sizes.total;
  record->file_count = sizes.file_count;
  record->start_time = cpGetTime64();
}

void CPlatFormDownloader::OnCheckError(void* user, uint32_t code, const char* text) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record)) return;
  const std::string message = text != nullptr ? text : "";
  CJob* job = record->job;
  // No report: nothing was fetched.
  RemoveRecord(record);
  FailJob(job, code, message.c_str());
}

void CPlatFormDownloader::OnAllDone(void* user) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record)) return;
  Report(record);
  UpdateProgress(record);
  std::unique_ptr<PlatformJobRecord> owned = Unlink(record);
  CompleteJob(owned->job, owned->files_completed, 0);
  // The session is deleted from inside its own notification; it touches nothing afterwards.
  ReleaseRecordWork(owned.get());
}

void CPlatFormDownloader::OnError(void* user, const char* text) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record)) return;
  // The record stays, idle, until the job is stopped.
  PostJobError(record->job, DL_ERROR_JOB_FAILED, text);
}

void CPlatFormDownloader::OnFileDone(void* user, const PlatformFileCopy* file) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record) || file == nullptr) return;
  const std::string path = file->folder + file->name;
  ++record->files_completed;
  PostJobFileDone(record->job, path.c_str(), file->url_list.c_str());
}

void CPlatFormDownloader::OnProgress(void* user) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record)) return;
  // The job timer posts it at its next tick.
  UpdateProgress(record);
}

void CPlatFormDownloader::OnFileOpened(const char*, void*) {}

void CPlatFormDownloader::OnErrorCode(void* user, uint32_t code, const char* text) {
  auto* record = static_cast<PlatformJobRecord*>(user);
  if (!Owns(record)) return;
  // A write that failed before any progress came counted bytes that only this record holds, and
  // the application asks it, as soon as the error comes, how much is still needed.
  UpdateProgress(record);
  PostJobError(record->job, code, text);
}
