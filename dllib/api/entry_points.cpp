// The flat entry points. Each tests that the library runs (and, where it takes one, that the job
// handle is not 0), then the job manager does the work under the global library lock.

#include "api/job_manager.h"
#include "api/library_thread.h"
#include "core/disk_utils.h"
#include "core/service_log.h"

#include "dllib.h"

namespace {

CJobManager* Manager() {
  CDownloadLibThread* thread = g_libraryThread.load();
  return thread != nullptr ? thread->manager() : nullptr;
}

CJobManager* ManagerFor(DlJob job) { return job != DL_NO_JOB ? Manager() : nullptr; }

int64_t Join64(uint32_t low, int32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

}  // namespace

extern "C" {

uint32_t DlInitialize(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue) {
  return DlInitializeEx(notifyWindow, callback, userValue, 1);
}

uint32_t DlInitializeEx(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue,
                        uint8_t runElevated) {
  if (g_libraryThread.load() != nullptr) return DL_RESULT_ALREADY_INITIALIZED;
  uint32_t result = DL_RESULT_FAILED;
  // A thread that the last DlFinalize had to leave running still owns a network core; a second one
  // must not be built beside it.
  if (CDownloadLibThread::WaitForLeftOverThread()) {
    auto* thread = new CDownloadLibThread();
    g_libraryThread = thread;
    if (thread->Start()) result = thread->Setup(notifyWindow, callback, userValue, runElevated);
  }
  g_initUserValue = userValue;
  if (result == DL_RESULT_OK) {
    AppendServiceLog("[HiveFetchLib] Initialize");
  } else {
    LogFormat("[HiveFetchLib] Initialize Failed : %d", static_cast<int>(result));
  }
  return result;
}

uint32_t DlFinalize(void) {
  AppendServiceLog("[HiveFetchLib] Finalize Begin");
  // The thread object goes first (the library thread may still call entry points while it ends),
  // then the pointer.
  delete g_libraryThread.load();
  g_libraryThread = nullptr;
  g_initUserValue = 0;
  AppendServiceLog("[HiveFetchLib] Finalize End");
  return DL_RESULT_OK;
}

uintptr_t DlGetUserValue(void) { return g_initUserValue; }

uint32_t DlFetchData(const char* url) {
  CJobManager* manager = Manager();
  return manager ? manager->FetchData(url) : DL_RESULT_FAILED;
}

uint32_t DlGetFetchedDataSize(uint64_t* size) {
  CJobManager* manager = Manager();
  return manager ? manager->GetFetchedDataSize(size) : DL_RESULT_FAILED;
}

uint32_t DlGetFetchedData(DlDataBuffer* io) {
  CJobManager* manager = Manager();
  return manager ? manager->GetFetchedData(io) : DL_RESULT_FAILED;
}

uint32_t DlAddSizeCheckUrl(const char* fileListLine) {
  CJobManager* manager = Manager();
  return manager ? manager->AddSizeCheckUrl(fileListLine) : DL_RESULT_FAILED;
}

uint32_t DlStartSizeCheck(void) {
  CJobManager* manager = Manager();
  return manager ? manager->StartSizeCheck() : DL_RESULT_FAILED;
}

uint32_t DlGetSizeCheckTotal(uint64_t* total) {
  CJobManager* manager = Manager();
  if (manager == nullptr) return DL_RESULT_FAILED;
  // Without a size check the output stays untouched, and that is no failure to the caller.
  manager->GetSizeCheckTotal(total);
  return DL_RESULT_OK;
}

uint32_t DlSetEngineTag(const char* text) {
  CJobManager* manager = Manager();
  return manager ? manager->SetEngineTag(text) : DL_RESULT_FAILED;
}

uint32_t DlCreateJob(DlJob* inOut, const char* code, const char* name) {
  CJobManager* manager = Manager();
  return manager ? manager->CreateJob(inOut, code, name) : DL_RESULT_FAILED;
}

uint32_t DlSetJobEngineFlag(DlJob job) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->SetJobEngineFlag(job) : DL_RESULT_FAILED;
}

uint32_t DlAddJobFile(DlJob job, const char* urlList, const char* folder, const char* name, uint32_t sizeLow,
                      int32_t sizeHigh, uint32_t flag) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->AddJobFile(job, urlList, folder, name, sizeLow, sizeHigh, flag, 0) : DL_RESULT_FAILED;
}

uint32_t DlStartJob(DlJob job, uint8_t highSpeed) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->StartJob(job, highSpeed) : DL_RESULT_FAILED;
}

uint32_t DlStopJob(DlJob job, uint32_t) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->StopJob(job) : DL_RESULT_FAILED;
}

uint32_t DlDeleteJob(DlJob job) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->DeleteJob(job) : DL_RESULT_FAILED;
}

uint32_t DlGetJobProgress(DlJob job, DlJobProgress* out) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->GetJobProgress(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobSizeInfo(DlJob job, DlJobSizeInfo* out) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->GetJobSizeInfo(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobFileDone(DlJob job, DlFileDoneRecord* out) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->GetJobFileDone(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobResult(DlJob job, DlJobResult* out) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->GetJobResult(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobErrorLength(DlJob job, uint32_t* length) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->GetJobErrorLength(job, length) : DL_RESULT_FAILED;
}

uint32_t DlGetJobError(DlJob job, DlJobError* io) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->GetJobError(job, io) : DL_RESULT_FAILED;
}

uint32_t DlAnswerResume(DlJob job, uint8_t resume, uint8_t applyToAll) {
  CJobManager* manager = ManagerFor(job);
  return manager ? manager->AnswerResume(job, resume, applyToAll) : DL_RESULT_FAILED;
}

uint32_t DlGetJobBytesNeeded(DlJob job, uint64_t* bytes) {
  // Handle 0 is allowed: it reads as a job without a total, so the size-check total is given.
  CJobManager* manager = Manager();
  return manager ? manager->GetJobBytesNeeded(job, bytes) : DL_RESULT_FAILED;
}

uint32_t DlCheckFreeSpace(const char* path, uint32_t neededLow, int32_t neededHigh) {
  return HasFreeSpace(path != nullptr ? path : "", Join64(neededLow, neededHigh)) ? DL_RESULT_OK : DL_RESULT_FAILED;
}

}  // extern "C"
