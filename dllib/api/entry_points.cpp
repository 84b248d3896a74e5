// The flat entry points. Each tests that the library runs (and, where it takes one, that the job
// handle is not 0), then the job manager does the work under the global library lock. Each call
// holds the manager while it works (CEntryCall), so finalising never destroys it under a call.

#include <mutex>

#include "api/job_manager.h"
#include "api/library_thread.h"
#include "core/disk_utils.h"
#include "core/engine_launch.h"
#include "core/service_log.h"

#include "dllib.h"

namespace {

// One start or finalise at a time. A start may wait seconds for what an earlier library left
// behind; a second start meanwhile would build a second library beside it, and a finalise would
// tear down the object the start still works on. Re-entrant: an event raised inside a start may
// reach a callback that finalises. Never destroyed: calls may still come while the process exits.
std::recursive_mutex& g_startOrFinalise = *new std::recursive_mutex;

// A callback (on the library thread, or inside an entry call) holds the library's lock and keeps
// every start out while it runs: it goes ahead without a turn. Waiting for one there would take
// the turn under the library's lock, where a start takes that lock under its turn.
std::unique_lock<std::recursive_mutex> TakeTurn() {
  if (CDownloadLibThread::CalledFromInsideALibrary()) return {};
  return std::unique_lock(g_startOrFinalise);
}

int64_t Join64(uint32_t low, int32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// Runs `work` on the manager, held for the length of the call; 517 when the library does not run.
template <typename Work>
uint32_t WithManager(Work work) {
  CEntryCall manager;
  return manager ? work(*manager.get()) : DL_RESULT_FAILED;
}

template <typename... Params, typename... Args>
uint32_t Call(uint32_t (CJobManager::*operation)(Params...), Args... args) {
  return WithManager([&](CJobManager& manager) { return (manager.*operation)(args...); });
}

// Handle 0 names no job: refused before the manager is reached.
template <typename... Params, typename... Args>
uint32_t CallForJob(uint32_t (CJobManager::*operation)(DlJob, Params...), DlJob job, Args... args) {
  return job != DL_NO_JOB ? Call(operation, job, args...) : DL_RESULT_FAILED;
}

}  // namespace

extern "C" {

uint32_t DlInitialize(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue) {
  return DlInitializeEx(notifyWindow, callback, userValue, 1);
}

uint32_t DlInitializeEx(DlNotifyWindow notifyWindow, DlEventCallback callback, uintptr_t userValue,
                        uint8_t runElevated) {
  auto turn = TakeTurn();
  if (g_libraryThread.load() != nullptr) return DL_RESULT_ALREADY_INITIALIZED;
  uint32_t result = DL_RESULT_FAILED;
  // A thread that the last DlFinalize had to leave running, or a call that outlived it, still owns
  // a network core; a second one must not be built beside it. Such a thread may still come to the
  // engine's ready wait: the wait stays cancelled until it is gone.
  if (CDownloadLibThread::WaitForEarlierLibrary()) {
    SetEngineReadyWaitCancelled(false);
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
  auto turn = TakeTurn();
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
  return Call(&CJobManager::FetchData, url);
}

uint32_t DlGetFetchedDataSize(uint64_t* size) {
  return Call(&CJobManager::GetFetchedDataSize, size);
}

uint32_t DlGetFetchedData(DlDataBuffer* io) {
  return Call(&CJobManager::GetFetchedData, io);
}

uint32_t DlAddSizeCheckUrl(const char* fileListLine) {
  return Call(&CJobManager::AddSizeCheckUrl, fileListLine);
}

uint32_t DlStartSizeCheck(void) {
  return Call(&CJobManager::StartSizeCheck);
}

uint32_t DlGetSizeCheckTotal(uint64_t* total) {
  // Without a size check the output stays untouched, and that is no failure to the caller.
  return WithManager([&](CJobManager& manager) {
    manager.GetSizeCheckTotal(total);
    return DL_RESULT_OK;
  });
}

uint32_t DlSetEngineTag(const char* text) {
  return Call(&CJobManager::SetEngineTag, text);
}

uint32_t DlCreateJob(DlJob* inOut, const char* code, const char* name) {
  return Call(&CJobManager::CreateJob, inOut, code, name);
}

uint32_t DlSetJobEngineFlag(DlJob job) {
  return CallForJob(&CJobManager::SetJobEngineFlag, job);
}

uint32_t DlAddJobFile(DlJob job, const char* urlList, const char* folder, const char* name, uint32_t sizeLow,
                      int32_t sizeHigh, uint32_t flag) {
  return CallForJob(&CJobManager::AddJobFile, job, urlList, folder, name, sizeLow, sizeHigh, flag, 0u);
}

uint32_t DlStartJob(DlJob job, uint8_t highSpeed) {
  return CallForJob(&CJobManager::StartJob, job, highSpeed);
}

uint32_t DlStopJob(DlJob job, uint32_t) {
  return CallForJob(&CJobManager::StopJob, job);
}

uint32_t DlDeleteJob(DlJob job) {
  return CallForJob(&CJobManager::DeleteJob, job);
}

uint32_t DlGetJobProgress(DlJob job, DlJobProgress* out) {
  return CallForJob(&CJobManager::GetJobProgress, job, out);
}

uint32_t DlGetJobSizeInfo(DlJob job, DlJobSizeInfo* out) {
  return CallForJob(&CJobManager::GetJobSizeInfo, job, out);
}

uint32_t DlGetJobFileDone(DlJob job, DlFileDoneRecord* out) {
  return CallForJob(&CJobManager::GetJobFileDone, job, out);
}

uint32_t DlGetJobResult(DlJob job, DlJobResult* out) {
  return CallForJob(&CJobManager::GetJobResult, job, out);
}

uint32_t DlGetJobErrorLength(DlJob job, uint32_t* length) {
  return CallForJob(&CJobManager::GetJobErrorLength, job, length);
}

uint32_t DlGetJobError(DlJob job, DlJobError* io) {
  return CallForJob(&CJobManager::GetJobError, job, io);
}

uint32_t DlAnswerResume(DlJob job, uint8_t resume, uint8_t applyToAll) {
  return CallForJob(&CJobManager::AnswerResume, job, resume, applyToAll);
}

uint32_t DlGetJobBytesNeeded(DlJob job, uint64_t* bytes) {
  // Handle 0 is allowed: it reads as a job without a total, so the size-check total is given.
  return Call(&CJobManager::GetJobBytesNeeded, job, bytes);
}

uint32_t DlCheckFreeSpace(const char* path, uint32_t neededLow, int32_t neededHigh) {
  return HasFreeSpace(path != nullptr ? path : "", Join64(neededLow, neededHigh)) ? DL_RESULT_OK : DL_RESULT_FAILED;
}

}  // extern "C"
