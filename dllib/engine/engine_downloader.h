#pragma once
// The job downloader that hands jobs to the local download engine. It keeps the engine up to date
// and running through an engine launcher, holds one loopback connection to it, sends each job's
// file list over the engine protocol, turns the engine's replies into job progress, finished
// files, errors and completion, relaunches the engine when the connection closes, and gives up
// after repeated failures (the job manager then moves its jobs to plain HTTP).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/job_download_event_listener.h"
#include "core/job_downloader.h"
#include "engine/engine_launcher.h"
#include "engine/launcher_listener.h"
#include "object/smart_ptr.h"
#include "protocol/engine/engine_listener.h"

class CJob;
class tvICDNLocalClientLayer;

// A job whose file list went to the engine; the engine handle is unknown until it accepts.
struct EnginePendingJob {
  static constexpr uint32_t kNoHandle = 0xFFFFFFFF;
  uint32_t engine_handle = kNoHandle;
  uint32_t job_id = 0;
  CJob* job = nullptr;  // not owned
};

// The mean of the recent speed samples, stamped with the job's elapsed seconds.
class SpeedSampler {
 public:
  static constexpr int kSamples = 10;
  static constexpr int64_t kWindowSeconds = 10;

  SpeedSampler() { Reset(); }
  void Reset();
  void Add(int64_t stamp, int32_t value);
  // Over the samples stamped at most kWindowSeconds before the newest (later ones count too);
  // samples stamped 0 never count.
  int64_t Mean() const;

 private:
  struct Sample {
    int64_t stamp;
    int32_t value;
  };
  Sample samples_[kSamples];
  int newest_ = -1;
};

class CEngineDownloader : public CJobDownloader,
                          public ILauncherEventListener,
                          public nwICDNLocalClientEventListener {
 public:
  static constexpr uint32_t kConnectTimeoutSeconds = 1;
  static constexpr int32_t kRelaunchLimit = 6;
  static constexpr int64_t kCounterResetSeconds = 30;
  // From this payload size on, a file list goes as begin, one message per entry, and end.
  static constexpr uint32_t kWholeListLimit = 0x1FC00;

  // Starts the first launch (the engine update) at once.
  explicit CEngineDownloader(IJobDownloadEventListener* owner);
  ~CEngineDownloader() override;

  // Kept for every connection; sent at once when a connection exists.
  void SetTag(const char* text);
  void LaunchEngine();
  void Connect();
  bool IsConnected() const;

  uint32_t Begin(CJob* job) override;
  void Stop(CJob* job) override;

  // ILauncherEventListener
  void OnUpdateFile(const char* url, uint64_t size) override;
  void OnUpdateProgress(const char* url, uint64_t received) override;
  void OnEngineReady() override;
  void OnUpdateFailed() override;
  void OnUpdateHostUnreachable() override;
  void OnPathFailed(uint32_t kind) override;

  // nwICDNLocalClientEventListener
  void OnConnected(void* user) override;
  void OnJobAccepted(const EngineJobAccepted* record, void* user) override;
  void OnJobRefused(const EngineJobRefused* record, void* user) override;
  void OnProgress(const EngineProgress* record, void* user) override;
  void OnFileDone(const EngineFileDone* record, void* user) override;
  void OnFileDoneFinal(const EngineFileDoneFinal* record, void* user) override;
  void OnJobFinished(const EngineJobFinished* record, void* user) override;
  void OnDiskNotice(const EngineDiskNotice* record, void* user) override;
  void OnNetworkLost(const EngineNetworkNotice* record, void* user) override;
  void OnNetworkRestored(const EngineNetworkNotice* record, void* user) override;
  void OnClosed(void* user) override;
  void OnConnectFailed(void* user) override;
  void OnResumeQuestion(uint32_t job_id) override;
  void OnEngineState(uint32_t state, void* user) override;

  // The payload size of a job's whole file list (message 14).
  static uint64_t FileListSize(const CJob& job);

  int32_t launch_count() const { return launch_count_; }
  int64_t connected_at() const { return connected_at_; }
  const CEngineLauncher* launcher() const { return launcher_.get(); }
  const std::vector<EnginePendingJob>& pending() const { return pending_; }
  bool has_connection() const { return static_cast<bool>(connection_); }

 protected:
  void OnAnswerResume(CJob* job, uint8_t resume, uint8_t applyToAll) override;

 private:
  tvICDNLocalClientLayer* Layer() const;
  // Index of the first pending record of the job id (and engine handle when given), or -1.
  int FindPending(uint32_t job_id) const;
  int FindPending(uint32_t job_id, uint32_t engine_handle) const;
  bool SendFileList(CJob* job);
  void DropLauncher();

  IJobDownloadEventListener* owner_;
  std::unique_ptr<CEngineLauncher> launcher_;
  tvSmartPtr connection_;
  int32_t launch_count_ = 0;
  int64_t connected_at_ = 0;
  std::string tag_;
  SpeedSampler job_speed_;
  SpeedSampler file_speed_;
  std::vector<EnginePendingJob> pending_;
};
