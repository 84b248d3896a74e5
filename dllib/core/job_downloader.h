#pragma once
// The base of the two job downloaders (engine and plain HTTP). It keeps the jobs a downloader
// holds, runs one 1000 ms job timer while it holds any, watches the system's network connection on
// each tick, and forwards a downloader's reports to the jobs it still holds: a report about a job
// that has left is dropped. Every operation runs under the global library lock.

#include <cstdint>
#include <vector>

#include "object/smart_ptr.h"

#include "dllib.h"

class CJob;

class CJobDownloader {
 public:
  static constexpr uint32_t kJobTimerPeriodMs = 1000;
  static constexpr uint32_t kJobTimerTag = 0xFFFFFFFF;
  static constexpr const char* kLibraryVersion = "3.5.0.2";

  // Logs "[HiveFetchLib] Launch(3.5.0.2)".
  CJobDownloader();
  virtual ~CJobDownloader();
  CJobDownloader(const CJobDownloader&) = delete;
  CJobDownloader& operator=(const CJobDownloader&) = delete;

  // Start working on a job just added; its result is AddJob's.
  virtual uint32_t Begin(CJob* job) = 0;
  // Stop working on a job just removed.
  virtual void Stop(CJob* job) = 0;
  // The network watch, for each held job at each tick. Both downloaders use this one.
  virtual void CheckNetwork(CJob* job);

  // 515 when the job is already held; else the job runs, the timer starts if needed, and the
  // result is Begin's.
  uint32_t AddJob(CJob* job);
  // 516 when the job is not held; else it leaves (created again), the timer stops with the last
  // job, Stop is called, and 512.
  uint32_t RemoveJob(CJob* job);
  CJob* FindJob(CJob* job, bool remove = false);
  CJob* FindJobByHandle(DlJob handle) const;
  bool HoldsJob(const CJob* job) const;
  // 516 when the job is not held; else the downloader's answer, and 512.
  uint32_t AnswerResume(CJob* job, uint8_t resume, uint8_t applyToAll);
  // Begin for every held job in order; results ignored.
  void BeginAll();
  // Every held job: the offline flag is set and error 515 raised on it.
  void SetOfflineAll();

  // ---- Forwarding: each acts only on a held job ----
  void SetJobProgress(CJob* job, const DlJobProgress& record);
  void PostJobError(CJob* job, uint32_t code, const char* text = nullptr);
  void PostJobSizeInfo(CJob* job, uint32_t count, uint64_t total);
  void PostJobFileDone(CJob* job, const char* path, const char* finalPath, const char* text);
  void PostJobFileDone(CJob* job, const char* path, const char* text) { PostJobFileDone(job, path, nullptr, text); }
  // The job leaves, completes (514 when it has bytes done, then 516), and the timer stops with
  // the last job.
  void CompleteJob(CJob* job, uint32_t a, uint32_t b);
  // The job leaves (its state stays running) and gets the error; the timer runs on.
  void FailJob(CJob* job, uint32_t code, const char* text);
  // The job leaves; the timer stops with the last job.
  void ReleaseJob(CJob* job);

  // ---- Progress arithmetic (64-bit signed) ----
  static int64_t ElapsedSeconds(int64_t start);
  static uint32_t Speed(int64_t bytes, int64_t bytesAtStart, int64_t elapsed);
  static int64_t RemainingSeconds(int64_t total, int64_t done, uint32_t speed);
  static uint32_t Percent(int64_t total, int64_t done);

  // One tick of the job timer (the timer's callback; tests call it directly).
  void OnJobTimer();
  static void OnJobTimerCallback(void* user);

  bool IsOffline() const { return offline_ != 0; }
  bool HasJobTimer() const { return static_cast<bool>(jobTimer_); }
  const std::vector<CJob*>& HeldJobs() const { return jobs_; }

 protected:
  // For a downloader that learns of the network state another way (the engine's updater).
  void SetOffline(bool offline) { offline_ = offline ? 1 : 0; }
  // The answer to a resume question (event 524) for a held job. Nothing in the base.
  virtual void OnAnswerResume(CJob* job, uint8_t resume, uint8_t applyToAll);

 private:
  void StartTimerIfNeeded();
  void StopTimerIfIdle();
  bool Take(CJob* job);

  uint32_t offline_ = 0;
  tvSmartPtr jobTimer_;
  std::vector<CJob*> jobs_;  // not owned, in the order added
};
