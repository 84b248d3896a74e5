/*
 * Bookkeeping shared by both job downloaders. A job enters through AddJob, which marks it running,
 * lists it, starts the job timer and calls the subclass's Begin. It leaves through RemoveJob,
 * CompleteJob, FailJob, ReleaseJob or FindJob with remove set. While any job is listed, each timer
 * tick checks the network for each job in turn and then posts that job's progress. The offline
 * flag is one value for the whole downloader, not one per job.
 */
#include "core/job_downloader.h"

#include <algorithm>

#include "connection/qos.h"
#include "core/global_lock.h"
#include "core/job.h"
#include "core/service_log.h"
#include "platform/network_state.h"
#include "timer/clock.h"
#include "timer/timer.h"

CJobDownloader::CJobDownloader() { LogFormat("[HiveFetchLib] Launch(%s)", kLibraryVersion); }

// The timer was started with this object as its callback's user value; stopping it here keeps a
// tick from reaching a destroyed downloader.
CJobDownloader::~CJobDownloader() {
  if (jobTimer_) {
    jobTimer_.As<cpCTimer>()->Stop();
    jobTimer_ = nullptr;
  }
}

void CJobDownloader::CheckNetwork(CJob* job) {
  if (platform::IsNetworkConnected()) {
    // offline_ is shared, so only the first job checked after the network returns gets the
    // restored error.
    if (offline_ == 1) {
      offline_ = 0;
      job->PostError(DL_ERROR_NETWORK_RESTORED);
    }
    return;
  }
  // The first job checked after a loss reports it to every held job at once; the flag then keeps
  // the later jobs of the same tick quiet.
  if (offline_ == 0) SetOfflineAll();
}

void CJobDownloader::OnAnswerResume(CJob*, uint8_t, uint8_t) {}

bool CJobDownloader::HoldsJob(const CJob* job) const {
  return job != nullptr && std::find(jobs_.begin(), jobs_.end(), job) != jobs_.end();
}

bool CJobDownloader::Take(CJob* job) {
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (it == jobs_.end()) return false;
  jobs_.erase(it);
  return true;
}

CJob* CJobDownloader::FindJob(CJob* job, bool remove) {
  if (!HoldsJob(job)) return nullptr;
  if (remove) Take(job);
  return job;
}

CJob* CJobDownloader::FindJobByHandle(DlJob handle) const {
  for (CJob* job : jobs_) {
    if (job->GetHandle() == handle) return job;
  }
  return nullptr;
}

void CJobDownloader::StartTimerIfNeeded() {
  if (jobTimer_) return;
  tvSmartPtr timer;
  // When the timer cannot be created the job is still added; it just gets no ticks.
  if (!timer.CreateInstance(CLSID_cpCTimer)) return;
  timer.As<cpCTimer>()->Start(kJobTimerPeriodMs, &CJobDownloader::OnJobTimerCallback, this, kJobTimerTag,
                              GlobalLock());
  jobTimer_ = timer;
}

void CJobDownloader::StopTimerIfIdle() {
  if (!jobs_.empty() || !jobTimer_) return;
  jobTimer_.As<cpCTimer>()->Stop();
  jobTimer_ = nullptr;
}

uint32_t CJobDownloader::AddJob(CJob* job) {
  if (job == nullptr) return DL_RESULT_FAILED;
  if (HoldsJob(job)) return DL_RESULT_NETWORK_LOST;
  // A new job begins as if online; the next tick reports an outage that persists.
  offline_ = 0;
  // The job is marked and listed before Begin so that anything Begin reports through the
  // forwarding calls reaches it; a failing Begin leaves it held.
  job->SetRunning();
  jobs_.push_back(job);
  StartTimerIfNeeded();
  return Begin(job);
}

uint32_t CJobDownloader::RemoveJob(CJob* job) {
  // The job leaves before Stop runs, so reports made during Stop are dropped by the forwarding
  // calls.
  if (!Take(job)) return DL_RESULT_NETWORK_RESTORED;
  job->SetCreated();
  StopTimerIfIdle();
  Stop(job);
  return DL_RESULT_OK;
}

uint32_t CJobDownloader::AnswerResume(CJob* job, uint8_t resume, uint8_t applyToAll) {
  if (!HoldsJob(job)) return DL_RESULT_NETWORK_RESTORED;
  OnAnswerResume(job, resume, applyToAll);
  return DL_RESULT_OK;
}

void CJobDownloader::BeginAll() {
  // Begin may report and so change the list: walk a copy, skipping jobs that left meanwhile.
  std::vector<CJob*> jobs = jobs_;
  for (CJob* job : jobs) {
    if (HoldsJob(job)) Begin(job);
  }
}

void CJobDownloader::SetOfflineAll() {
  std::vector<CJob*> jobs = jobs_;
  for (CJob* job : jobs) {
    if (!HoldsJob(job)) continue;
    offline_ = 1;
    job->PostError(DL_ERROR_NETWORK_LOST);
  }
}

void CJobDownloader::SetJobProgress(CJob* job, const DlJobProgress& record) {
  if (HoldsJob(job)) job->SetProgress(record);
}

void CJobDownloader::PostJobError(CJob* job, uint32_t code, const char* text) {
  if (HoldsJob(job)) job->PostError(code, text);
}

void CJobDownloader::PostJobSizeInfo(CJob* job, uint32_t count, uint64_t total) {
  if (HoldsJob(job)) job->PostSizeInfo(count, total);
}

void CJobDownloader::PostJobFileDone(CJob* job, const char* path, const char* finalPath, const char* text) {
  if (HoldsJob(job)) job->PostFileDone(path, finalPath, text);
}

void CJobDownloader::CompleteJob(CJob* job, uint32_t a, uint32_t b) {
  if (!Take(job)) return;
  job->PostComplete(a, b);
  StopTimerIfIdle();
}

void CJobDownloader::FailJob(CJob* job, uint32_t code, const char* text) {
  if (!Take(job)) return;
  job->PostError(code, text);
}

void CJobDownloader::ReleaseJob(CJob* job) {
  if (!Take(job)) return;
  StopTimerIfIdle();
}

int64_t CJobDownloader::ElapsedSeconds(int64_t start) { return cpGetTime64() - start; }

// Bytes per second since the start: (1000 - 500) / 10 gives 50. A negative count, a count below
// its start, or no elapsed time gives 0; the quotient is cut to 32 bits.
uint32_t CJobDownloader::Speed(int64_t bytes, int64_t bytesAtStart, int64_t elapsed) {
  if (elapsed <= 0 || bytes < 0 || bytes < bytesAtStart) return 0;
  return static_cast<uint32_t>((bytes - bytesAtStart) / elapsed);
}

// A speed of 0 divides by 1: 1000 total, 400 done and speed 7 give 600 / 7 = 85.
int64_t CJobDownloader::RemainingSeconds(int64_t total, int64_t done, uint32_t speed) {
  return (total - done) / static_cast<int64_t>(speed == 0 ? 1 : speed);
}

uint32_t CJobDownloader::Percent(int64_t total, int64_t done) {
  if (total <= 0 || done <= 0) return 0;
  // Rounds down: 2 of 3 gives 66.
  return static_cast<uint32_t>(done * 100 / total);
}

void CJobDownloader::OnJobTimer() {
  // A job's error callback may stop or delete jobs: walk a copy and skip those that left.
  std::vector<CJob*> jobs = jobs_;
  for (CJob* job : jobs) {
    if (!HoldsJob(job)) continue;
    CheckNetwork(job);
    // CheckNetwork may have posted an error whose callback removed this job.
    if (HoldsJob(job)) job->PostProgress();
  }
}

void CJobDownloader::OnJobTimerCallback(void* user) { static_cast<CJobDownloader*>(user)->OnJobTimer(); }
