/*
 * Owns the network core, the job list and the two job downloaders, and turns the caller's calls
 * and the downloaders' callbacks into work and library events. The public methods take the shared
 * lock, find a job by its handle and hand it to the engine downloader or the plain one; a job is
 * meant to be held by at most one of them. Setup must run before jobs are started, since it builds
 * both downloaders and stores the window or callback that Raise uses. When the engine is given up,
 * the engine downloader is dropped and every running job is moved to the plain downloader, which
 * then serves all later starts. Destruction drops the downloaders, then the jobs, then the core.
 */
#include "api/job_manager.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "Lib_SSL/openssl_session.h"
#include "collector/garbage_collector.h"
#include "connection/qos.h"
#include "core/disk_utils.h"
#include "core/engine_launch.h"
#include "core/job.h"
#include "core/job_downloader.h"
#include "core/library_event.h"
#include "core/service_log.h"
#include "data/content_length_checker.h"
#include "data/data_download_session.h"
#include "engine/engine_downloader.h"
#include "plain/platform_downloader.h"
#include "socket/socket.h"
#include "sync/mutex.h"
#include "timer/timer_manager.h"

namespace {

// Trust anchors of the build besides the system's store. None are built in.
struct BuiltInCertificate {
  const char* name;
  const char* pem;
};
constexpr std::array<BuiltInCertificate, 0> kBuiltInCertificates{};

// Job handles are counted for the whole process, so a handle of a job from an earlier
// initialisation never names a job of a later one.
std::atomic<uint32_t> g_nextJobHandle{1};

// Handles come from a process-wide counter; values equal to DL_NO_JOB or DL_EVENT_VALUE_NO_JOB are
// skipped, because those mean "no job" in calls and events. After the counter wraps, those values
// come up again, so the loop takes the next one.
DlJob NewJobHandle() {
  for (;;) {
    DlJob handle = g_nextJobHandle.fetch_add(1);
    if (handle != DL_NO_JOB && handle != DL_EVENT_VALUE_NO_JOB) return handle;
  }
}

}  // namespace

// Order matters: SSL and sockets are set up before the timer manager and QoS, which share the
// library lock; the certificates are added last.
CZel::CZel(tvSmartPtr lock) {
  cpSslInitialize();
  // Nothing to negotiate on this platform: the start-up exists so the clean-up has a partner.
  cpSocketStartup();
  // Both register themselves as the core's singletons; CZel owns them.
  timers_ = new cpCTimerManager(lock);
  qos_ = new cpCQoS(lock);
  tvCGarbageCollector::CreateInstance();
  for (const BuiltInCertificate& certificate : kBuiltInCertificates) cpSslAddCertificate(certificate.name, certificate.pem);
}

// Only the objects are destroyed here, in reverse order of creation; socket and SSL clean-up
// happen in Cleanup, which Shutdown calls.
CZel::~CZel() {
  tvCGarbageCollector::DestroyInstance();
  delete qos_;
  delete timers_;
}

void CZel::Cleanup() {
  cpSocketCleanup();
  cpSslCleanup();
}

CJobManager::CJobManager(tvSmartPtr lock) : lock_(lock) { zel_ = std::make_unique<CZel>(lock_); }

CJobManager::~CJobManager() {
  cpCMutexLock hold(lock_);
  // The downloaders go before the jobs: their destructors and the sessions they drop may still
  // look at the jobs they held.
  engine_.reset();
  plain_.reset();
  data_.reset();
  checker_.reset();
  jobs_.clear();
  zel_.reset();
}

uint32_t CJobManager::Setup(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue,
                            uint8_t runElevated) {
  cpCMutexLock hold(lock_);
  window_ = window;
  callback_ = callback;
  userValue_ = userValue;
  g_runElevated = runElevated;
  ResetServiceLog();
  // The engine downloader starts the engine update at once, opening its first connection here
  // on the caller's thread.
  buildingEngine_ = true;
  auto engine = std::make_unique<CEngineDownloader>(this);
  buildingEngine_ = false;
  if (engineGaveUpEarly_) {
    engineGaveUpEarly_ = false;
    engine.reset();
  }
  engine_ = std::move(engine);
  plain_ = std::make_unique<CPlatFormDownloader>();
  return DL_RESULT_OK;
}

// The old downloaders are destroyed under the lock as they are replaced.
void CJobManager::SetDownloadersForTesting(std::unique_ptr<CJobDownloader> engine,
                                           std::unique_ptr<CJobDownloader> plain) {
  cpCMutexLock hold(lock_);
  engine_ = std::move(engine);
  plain_ = std::move(plain);
}

// The core object itself lives on until the manager is destroyed.
uint32_t CJobManager::Shutdown() {
  cpCMutexLock hold(lock_);
  if (zel_) zel_->Cleanup();
  return DL_RESULT_OK;
}

// Takes no lock; uses the target stored by Setup, so events raised before Setup have no target.
void CJobManager::Raise(uint32_t code, uint32_t value) { RaiseLibraryEvent(window_, callback_, userValue_, code, value); }

// A linear search by handle; null when the handle is unknown. With remove, ownership is released
// before the entry is erased, so the caller receives the only pointer and must delete it, as
// DeleteJob does.
CJob* CJobManager::FindJob(DlJob handle, bool remove) {
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->GetHandle() == handle; });
  if (it == jobs_.end()) return nullptr;
  CJob* job = it->get();
  if (remove) {
    it->release();
    jobs_.erase(it);
  }
  return job;
}

// The engine downloader is asked first; null means no downloader holds the job, for example one
// never started or already stopped.
CJobDownloader* CJobManager::FindJobDownloader(CJob* job) {
  if (engine_ && engine_->HoldsJob(job)) return engine_.get();
  if (plain_ && plain_->HoldsJob(job)) return plain_.get();
  return nullptr;
}

// Null only when neither downloader exists.
CJobDownloader* CJobManager::GetActiveDownloader() { return engine_ ? engine_.get() : plain_.get(); }

// Runs read under the lock; an unknown handle fails without calling it.
template <typename Read>
uint32_t CJobManager::WithJob(DlJob handle, Read read) {
  cpCMutexLock hold(lock_);
  CJob* job = FindJob(handle);
  if (job == nullptr) return DL_RESULT_FAILED;
  read(job);
  return DL_RESULT_OK;
}

// *inOut is read before it is written: if it already names a live job the call fails. The job's id
// comes from this manager's counter, its handle from the process-wide one.
uint32_t CJobManager::CreateJob(DlJob* inOut, const char* code, const char* name) {
  cpCMutexLock hold(lock_);
  if (inOut == nullptr) return DL_RESULT_FAILED;
  if (FindJob(*inOut) != nullptr) return DL_RESULT_FAILED;
  auto job = std::make_unique<CJob>(nextJobId_++, NewJobHandle());
  job->SetName(name);
  job->SetCode(code);
  job->SetNotifyTarget(window_, callback_, userValue_);
  *inOut = job->GetHandle();
  jobs_.push_back(std::move(job));
  return DL_RESULT_OK;
}

uint32_t CJobManager::SetJobEngineFlag(DlJob job) {
  return WithJob(job, [](CJob* j) { j->SetEngineFlag(); });
}

uint32_t CJobManager::AddJobFile(DlJob handle, const char* urlList, const char* folder, const char* name,
                                 uint32_t sizeLow, int32_t sizeHigh, uint32_t flag, uint32_t flag2) {
  // Positive, or exactly -1 for "not known"; tested before the lock and the lookup.
  if (sizeHigh < -1 || (sizeHigh == -1 && sizeLow != 0xFFFFFFFFu) || (sizeHigh == 0 && sizeLow == 0)) {
    return DL_RESULT_INVALID_ARG;
  }
  int64_t size = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(sizeHigh)) << 32) | sizeLow);
  cpCMutexLock hold(lock_);
  CJob* job = FindJob(handle);
  if (job == nullptr) return DL_RESULT_FAILED;
  // The folder is made before the file is added; on failure a download-path event with no job is
  // raised and the path result returned.
  if (!MakeDirectoryPath(folder != nullptr ? folder : "")) {
    OnPathAccessFailed(kPathDownloadFolder);
    return DL_RESULT_PATH_ACCESS;
  }
  return job->AddFile(urlList, folder, name, size, flag, flag2);
}

uint32_t CJobManager::StartJob(DlJob handle, uint8_t highSpeed) {
  cpCMutexLock hold(lock_);
  CJob* job = FindJob(handle);
  if (job == nullptr || job->GetFileCount() == 0) return DL_RESULT_FAILED;
  // Either downloader may hold it: a job the engine gave up runs on in plain HTTP while the engine
  // is still the active one, and must never be in both.
  if (FindJobDownloader(job) != nullptr) return DL_RESULT_NETWORK_LOST;
  job->SetHighSpeed(highSpeed);
  CJobDownloader* downloader = GetActiveDownloader();
  if (downloader == nullptr) return DL_RESULT_FAILED;
  return downloader->AddJob(job);
}

uint32_t CJobManager::StopJob(DlJob handle) {
  cpCMutexLock hold(lock_);
  CJob* job = FindJob(handle);
  if (job == nullptr) return DL_RESULT_FAILED;
  CJobDownloader* downloader = FindJobDownloader(job);
  // A job that no downloader holds, such as one already stopped, cannot be stopped again.
  if (downloader == nullptr) return DL_RESULT_FAILED;
  return downloader->RemoveJob(job);
}

uint32_t CJobManager::DeleteJob(DlJob handle) {
  cpCMutexLock hold(lock_);
  // The job leaves the list first; after the downloader lets go of it, the unique_ptr deletes it
  // when the call returns. A job that no downloader holds is still deleted and reports success.
  std::unique_ptr<CJob> job(FindJob(handle, true));
  if (!job) return DL_RESULT_FAILED;
  if (CJobDownloader* downloader = FindJobDownloader(job.get())) downloader->RemoveJob(job.get());
  return DL_RESULT_OK;
}

uint32_t CJobManager::AnswerResume(DlJob handle, uint8_t resume, uint8_t applyToAll) {
  cpCMutexLock hold(lock_);
  CJob* job = FindJob(handle);
  if (job == nullptr) return DL_RESULT_FAILED;
  // The answer goes to the active downloader, not to the one holding the job.
  CJobDownloader* downloader = GetActiveDownloader();
  if (downloader == nullptr) return DL_RESULT_NETWORK_RESTORED;
  return downloader->AnswerResume(job, resume, applyToAll);
}

uint32_t CJobManager::SetEngineTag(const char* text) {
  cpCMutexLock hold(lock_);
  // Acts only while engine_ is an engine downloader; after the engine is given up the call still
  // reports success.
  if (auto* engine = dynamic_cast<CEngineDownloader*>(engine_.get())) engine->SetTag(text);
  return DL_RESULT_OK;
}

uint32_t CJobManager::FetchData(const char* url) {
  cpCMutexLock hold(lock_);
  // The data session is made on the first fetch and reused for later ones; its listener is this
  // manager, which turns its results into events.
  if (!data_) {
    data_ = std::make_unique<CDataDownloadSession>();
    data_->SetListener(this);
  }
  data_->Start(url);
  return DL_RESULT_OK;
}

uint32_t CJobManager::GetFetchedDataSize(uint64_t* size) {
  cpCMutexLock hold(lock_);
  if (!data_ || size == nullptr) return DL_RESULT_FAILED;
  return data_->GetSize(size);
}

uint32_t CJobManager::GetFetchedData(DlDataBuffer* io) {
  cpCMutexLock hold(lock_);
  if (!data_ || io == nullptr) return DL_RESULT_FAILED;
  return data_->CopyData(io);
}

uint32_t CJobManager::AddSizeCheckUrl(const char* line) {
  cpCMutexLock hold(lock_);
  // The checker is made on the first URL; a null line is added as an empty one.
  if (!checker_) {
    checker_ = std::make_unique<CContentLengthChecker>();
    checker_->SetListener(this);
  }
  return checker_->Add(line != nullptr ? line : "");
}

uint32_t CJobManager::StartSizeCheck() {
  cpCMutexLock hold(lock_);
  if (!checker_) return DL_RESULT_FAILED;
  checker_->Start();
  return DL_RESULT_OK;
}

uint32_t CJobManager::GetSizeCheckTotal(uint64_t* total) {
  cpCMutexLock hold(lock_);
  // Without a checker nothing is written to total.
  if (!checker_ || total == nullptr) return DL_RESULT_FAILED;
  *total = checker_->GetTotal();
  return DL_RESULT_OK;
}

uint32_t CJobManager::GetJobProgress(DlJob job, DlJobProgress* out) {
  // A null output is refused before the lock is taken.
  if (out == nullptr) return DL_RESULT_FAILED;
  return WithJob(job, [&](CJob* j) { j->GetProgress(out); });
}

uint32_t CJobManager::GetJobSizeInfo(DlJob job, DlJobSizeInfo* out) {
  if (out == nullptr) return DL_RESULT_FAILED;
  return WithJob(job, [&](CJob* j) { j->TakeSizeInfo(out); });
}

uint32_t CJobManager::GetJobFileDone(DlJob job, DlFileDoneRecord* out) {
  if (out == nullptr) return DL_RESULT_FAILED;
  return WithJob(job, [&](CJob* j) { j->TakeFileDone(out); });
}

uint32_t CJobManager::GetJobResult(DlJob job, DlJobResult* out) {
  if (out == nullptr) return DL_RESULT_FAILED;
  return WithJob(job, [&](CJob* j) { j->TakeResult(out); });
}

uint32_t CJobManager::GetJobErrorLength(DlJob job, uint32_t* length) {
  if (length == nullptr) return DL_RESULT_FAILED;
  return WithJob(job, [&](CJob* j) { *length = j->GetErrorLength(); });
}

uint32_t CJobManager::GetJobError(DlJob job, DlJobError* io) {
  if (io == nullptr) return DL_RESULT_FAILED;
  return WithJob(job, [&](CJob* j) { j->TakeError(io); });
}

uint32_t CJobManager::GetJobBytesNeeded(DlJob handle, uint64_t* bytes) {
  if (bytes == nullptr) return DL_RESULT_FAILED;
  cpCMutexLock hold(lock_);
  DlJobProgress progress{};
  if (CJob* job = FindJob(handle)) job->GetProgress(&progress);
  // Example: total 73000 and done 100 give 72900. An unknown handle, or a job whose total is 0,
  // falls back to the size-check total, which fails when no size check exists.
  if (progress.totalBytes != 0) {
    // A downloader that has counted past its total needs nothing more, not 2^64 bytes.
    *bytes = progress.totalBytes > progress.doneBytes ? progress.totalBytes - progress.doneBytes : 0;
    return DL_RESULT_OK;
  }
  return GetSizeCheckTotal(bytes);
}

// The listener callbacks pass on only an event code; their arguments go no further.
void CJobManager::OnEngineUpdateFile(const char*, uint64_t) { Raise(DL_EVENT_ENGINE_UPDATE_FILE); }

void CJobManager::OnEngineUpdateProgress(const char*, uint64_t) { Raise(DL_EVENT_ENGINE_UPDATE_PROGRESS); }

void CJobManager::OnEngineReady() { Raise(DL_EVENT_ENGINE_READY); }

void CJobManager::OnEngineUpdateFailed() { Raise(DL_EVENT_ENGINE_UPDATE_FAILED); }

void CJobManager::OnEngineUnavailable() {
  cpCMutexLock hold(lock_);
  if (buildingEngine_) {
    engineGaveUpEarly_ = true;  // no job exists yet to move
    return;
  }
  // With engine_ gone, GetActiveDownloader returns the plain downloader, so jobs started from now
  // on go straight to it.
  engine_.reset();
  // Beginning a job may raise events whose callback deletes jobs: walk a copy of the handles and
  // skip those that are gone.
  std::vector<DlJob> handles;
  handles.reserve(jobs_.size());
  for (const auto& job : jobs_) handles.push_back(job->GetHandle());
  for (DlJob handle : handles) {
    CJob* job = FindJob(handle);
    // A job the plain downloader already holds answers 515 and stays as it is.
    if (job != nullptr && job->IsRunning() && plain_) plain_->AddJob(job);
  }
}

// Only this job moves to plain HTTP; the engine downloader stays active for the others.
void CJobManager::OnEngineJobFailed(DlJob handle) {
  cpCMutexLock hold(lock_);
  CJob* job = FindJob(handle);
  if (job != nullptr && plain_) plain_->AddJob(job);
}

void CJobManager::OnPathAccessFailed(uint32_t kind) {
  uint32_t code;
  if (kind == kPathEngineFiles) {
    code = DL_EVENT_ENGINE_PATH_FAILED;
    // The service log gets a line only when a notify window was given.
    if (window_ != 0) AppendServiceLog("[HiveFetchLib] engine path access failed");
  } else if (kind == kPathDownloadFolder) {
    code = DL_EVENT_DOWNLOAD_PATH_FAILED;
    if (window_ != 0) AppendServiceLog("[HiveFetchLib] download path access failed");
  } else {
    // Any other kind raises nothing.
    return;
  }
  Raise(code, DL_EVENT_VALUE_NO_JOB);
}

void CJobManager::OnEngineState(uint32_t) { Raise(DL_EVENT_ENGINE_STATE); }

void CJobManager::OnDataComplete(const void*, uint64_t) { Raise(DL_EVENT_DATA_READY); }

void CJobManager::OnDataError(uint32_t) { Raise(DL_EVENT_DATA_FAILED); }

void CJobManager::OnDataTick() { Raise(DL_EVENT_DATA_TICK); }

void CJobManager::OnSizeCheckComplete(uint64_t) { Raise(DL_EVENT_SIZE_CHECK_DONE); }

// A failed check and an unreachable host raise the same event.
void CJobManager::OnSizeCheckFail(const char*) { Raise(DL_EVENT_SIZE_CHECK_FAILED); }

void CJobManager::OnSizeCheckHostUnreach() { Raise(DL_EVENT_SIZE_CHECK_FAILED); }
