// The flat entry points. Each tests that the library runs (and, where it takes one, that the job
// handle is not 0), then the job manager does the work under the global library lock. Each call
// holds the manager while it works (CEntryCall), so finalising never destroys it under a call.

#include "api/job_manager.h"
#include "api/library_thread.h"
#include "core/disk_utils.h"
#include "core/engine_launch.h"
#include "core/service_log.h"

#include "dllib.h"

namespace {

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
  SetEngineReadyWaitCancelled(false);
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
  // An engine that is slow to come up must not hold the library thread past its bound.
  SetEngineReadyWaitCancelled(true);
  // The way in closes before anything is torn down: the thread object shuts the entry points out,
  // waits for calls under way, then stops the thread and lets go of the manager.
  delete g_libraryThread.exchange(nullptr);
  g_initUserValue = 0;
  AppendServiceLog("[HiveFetchLib] Finalize End");
  return DL_RESULT_OK;
}

uintptr_t DlGetUserValue(void) { return g_initUserValue; }

uint32_t DlFetchData(const char* url) {
  CEntryCall manager;
  return manager ? manager->FetchData(url) : DL_RESULT_FAILED;
}

uint32_t DlGetFetchedDataSize(uint64_t* size) {
  CEntryCall manager;
  return manager ? manager->GetFetchedDataSize(size) : DL_RESULT_FAILED;
}

uint32_t DlGetFetchedData(DlDataBuffer* io) {
  CEntryCall manager;
  return manager ? manager->GetFetchedData(io) : DL_RESULT_FAILED;
}

uint32_t DlAddSizeCheckUrl(const char* fileListLine) {
  CEntryCall manager;
  return manager ? manager->AddSizeCheckUrl(fileListLine) : DL_RESULT_FAILED;
}

uint32_t DlStartSizeCheck(void) {
  CEntryCall manager;
  return manager ? manager->StartSizeCheck() : DL_RESULT_FAILED;
}

uint32_t DlGetSizeCheckTotal(uint64_t* total) {
  CEntryCall manager;
  if (!manager) return DL_RESULT_FAILED;
  // Without a size check the output stays untouched, and that is no failure to the caller.
  manager->GetSizeCheckTotal(total);
  return DL_RESULT_OK;
}

uint32_t DlSetEngineTag(const char* text) {
  CEntryCall manager;
  return manager ? manager->SetEngineTag(text) : DL_RESULT_FAILED;
}

uint32_t DlCreateJob(DlJob* inOut, const char* code, const char* name) {
  CEntryCall manager;
  return manager ? manager->CreateJob(inOut, code, name) : DL_RESULT_FAILED;
}

uint32_t DlSetJobEngineFlag(DlJob job) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->SetJobEngineFlag(job) : DL_RESULT_FAILED;
}

uint32_t DlAddJobFile(DlJob job, const char* urlList, const char* folder, const char* name, uint32_t sizeLow,
                      int32_t sizeHigh, uint32_t flag) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->AddJobFile(job, urlList, folder, name, sizeLow, sizeHigh, flag, 0) : DL_RESULT_FAILED;
}

uint32_t DlStartJob(DlJob job, uint8_t highSpeed) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->StartJob(job, highSpeed) : DL_RESULT_FAILED;
}

uint32_t DlStopJob(DlJob job, uint32_t) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->StopJob(job) : DL_RESULT_FAILED;
}

uint32_t DlDeleteJob(DlJob job) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->DeleteJob(job) : DL_RESULT_FAILED;
}

uint32_t DlGetJobProgress(DlJob job, DlJobProgress* out) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->GetJobProgress(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobSizeInfo(DlJob job, DlJobSizeInfo* out) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->GetJobSizeInfo(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobFileDone(DlJob job, DlFileDoneRecord* out) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->GetJobFileDone(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobResult(DlJob job, DlJobResult* out) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->GetJobResult(job, out) : DL_RESULT_FAILED;
}

uint32_t DlGetJobErrorLength(DlJob job, uint32_t* length) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->GetJobErrorLength(job, length) : DL_RESULT_FAILED;
}

uint32_t DlGetJobError(DlJob job, DlJobError* io) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->GetJobError(job, io) : DL_RESULT_FAILED;
}

uint32_t DlAnswerResume(DlJob job, uint8_t resume, uint8_t applyToAll) {
  CEntryCall manager;
  return job != DL_NO_JOB && manager ? manager->AnswerResume(job, resume, applyToAll) : DL_RESULT_FAILED;
}

uint32_t DlGetJobBytesNeeded(DlJob job, uint64_t* bytes) {
  // Handle 0 is allowed: it reads as a job without a total, so the size-check total is given.
  CEntryCall manager;
  return manager ? manager->GetJobBytesNeeded(job, bytes) : DL_RESULT_FAILED;
}

uint32_t DlCheckFreeSpace(const char* path, uint32_t neededLow, int32_t neededHigh) {
  return HasFreeSpace(path != nullptr ? path : "", Join64(neededLow, neededHigh)) ? DL_RESULT_OK : DL_RESULT_FAILED;
}

}  // extern "C"
