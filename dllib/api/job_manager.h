#pragma once
// The library's central object. The library thread builds it, and with it the whole network core;
// it owns the jobs, the two job downloaders, the in-memory download and the size check, decides
// which downloader gets a job, and raises the events that belong to no job. Every operation that
// an entry point reaches holds the global library lock for its whole duration.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/content_length_checker_event_listener.h"
#include "core/data_download_session_event_listener.h"
#include "core/job_download_event_listener.h"
#include "object/smart_ptr.h"

#include "dllib.h"

class CContentLengthChecker;
class CDataDownloadSession;
class CJob;
class CJobDownloader;
class cpCQoS;
class cpCTimerManager;

// The network start-up object: brings up the singletons of the network core on the library
// thread and deletes them again.
class CZel {
 public:
  // On the library thread, under the lock: TLS, sockets, the timer manager (the thread timer of
  // this thread's loop), the connection manager (its socket window) and the collector.
  explicit CZel(tvSmartPtr lock);
  // Collector, connection manager, timer manager, in this order: the ones this object made, never
  // whatever the core's globals name by then.
  virtual ~CZel();
  CZel(const CZel&) = delete;
  CZel& operator=(const CZel&) = delete;

  // On the library thread when its loop ends: socket and TLS clean-up.
  void Cleanup();

 private:
  cpCTimerManager* timers_;
  cpCQoS* qos_;
};

class CJobManager : public IJobDownloadEventListener,
                    public IDataDownloadSessionEventListener,
                    public IContentLengthCheckerEventListener {
 public:
  // On the library thread, holding the lock.
  explicit CJobManager(tvSmartPtr lock);
  // On the thread that calls DlFinalize, after the library thread has ended.
  ~CJobManager() override;
  CJobManager(const CJobManager&) = delete;
  CJobManager& operator=(const CJobManager&) = delete;

  uint32_t Setup(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue, uint8_t runElevated);
  uint32_t Shutdown();

  uint32_t CreateJob(DlJob* inOut, const char* code, const char* name);
  uint32_t SetJobEngineFlag(DlJob job);
  uint32_t AddJobFile(DlJob job, const char* urlList, const char* folder, const char* name, uint32_t sizeLow,
                      int32_t sizeHigh, uint32_t flag, uint32_t flag2);
  uint32_t StartJob(DlJob job, uint8_t highSpeed);
  uint32_t StopJob(DlJob job);
  uint32_t DeleteJob(DlJob job);
  uint32_t AnswerResume(DlJob job, uint8_t resume, uint8_t applyToAll);
  uint32_t SetEngineTag(const char* text);

  uint32_t FetchData(const char* url);
  uint32_t GetFetchedDataSize(uint64_t* size);
  uint32_t GetFetchedData(DlDataBuffer* io);

  uint32_t AddSizeCheckUrl(const char* line);
  uint32_t StartSizeCheck();
  uint32_t GetSizeCheckTotal(uint64_t* total);

  uint32_t GetJobProgress(DlJob job, DlJobProgress* out);
  uint32_t GetJobSizeInfo(DlJob job, DlJobSizeInfo* out);
  uint32_t GetJobFileDone(DlJob job, DlFileDoneRecord* out);
  uint32_t GetJobResult(DlJob job, DlJobResult* out);
  uint32_t GetJobErrorLength(DlJob job, uint32_t* length);
  uint32_t GetJobError(DlJob job, DlJobError* io);
  uint32_t GetJobBytesNeeded(DlJob job, uint64_t* bytes);

  // Lookups; callers hold the lock.
  CJob* FindJob(DlJob handle, bool remove = false);
  CJobDownloader* FindJobDownloader(CJob* job);
  CJobDownloader* GetActiveDownloader();

  // IJobDownloadEventListener
  void OnEngineUpdateFile(const char* url, uint64_t size) override;
  void OnEngineUpdateProgress(const char* url, uint64_t bytesReceived) override;
  void OnEngineReady() override;
  void OnEngineUpdateFailed() override;
  void OnEngineUnavailable() override;
  void OnEngineJobFailed(DlJob job) override;
  void OnPathAccessFailed(uint32_t kind) override;
  void OnEngineState(uint32_t value) override;

  // IDataDownloadSessionEventListener
  void OnDataComplete(const void* data, uint64_t length) override;
  void OnDataError(uint32_t reason) override;
  void OnDataTick() override;

  // IContentLengthCheckerEventListener
  void OnSizeCheckComplete(uint64_t total) override;
  void OnSizeCheckFail(const char* url) override;
  void OnSizeCheckHostUnreach() override;

  // Tests: downloaders of their own in place of the built ones (either may be null).
  void SetDownloadersForTesting(std::unique_ptr<CJobDownloader> engine, std::unique_ptr<CJobDownloader> plain);

  const tvSmartPtr& lock() const { return lock_; }
  bool HasEngineDownloader() const { return engine_ != nullptr; }
  bool HasPlainDownloader() const { return plain_ != nullptr; }
  size_t JobCount() const { return jobs_.size(); }

 private:
  void Raise(uint32_t code, uint32_t value = 0);
  // Finds the job and runs `read` on it under the lock; 517 when the handle names no job.
  template <typename Read>
  uint32_t WithJob(DlJob handle, Read read);

  std::unique_ptr<CJobDownloader> plain_;
  std::unique_ptr<CJobDownloader> engine_;
  tvSmartPtr lock_;
  std::unique_ptr<CZel> zel_;
  std::unique_ptr<CDataDownloadSession> data_;     // made by the first FetchData
  std::unique_ptr<CContentLengthChecker> checker_;  // made by the first AddSizeCheckUrl
  std::vector<std::unique_ptr<CJob>> jobs_;  // in creation order
  uint32_t nextJobId_ = 0;
  // The engine downloader may give up inside its own construction (an update that fails at
  // once); the manager must not destroy an object that is still being built.
  bool buildingEngine_ = false;
  bool engineGaveUpEarly_ = false;
  DlEventCallback callback_ = nullptr;
  DlNotifyWindow window_ = 0;
  uintptr_t userValue_ = 0;
};
