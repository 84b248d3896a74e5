#pragma once
// The plain HTTP downloader: the job downloader that fetches a job's files itself, without the
// local engine. Per job it first probes the lengths of the files added without one, then runs one
// download session over the files, and when the job ends or is stopped it reports the bytes
// fetched to the agent service. What the probes and the session say becomes the job's records and
// events through the base's forwarding operations.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/job_downloader.h"
#include "plain/checker_listener.h"
#include "plain/file_entry_source.h"
#include "plain/platform_session_listener.h"

class CJob;
class CPlatformFileSizeChecker;
class CPlatformReporter;
class CPlatformSession;

// What the downloader keeps for one job in its hands.
struct PlatformJobRecord {
  std::unique_ptr<CPlatformFileSizeChecker> checker;  // null until the size check starts
  std::unique_ptr<CPlatformSession> session;          // null until the sizes are known
  CJob* job = nullptr;                                // not owned
  uint64_t total = 0;
  uint32_t file_count = 0;
  uint32_t files_completed = 0;  // by the session since the record was made
  int64_t start_time = 0;        // seconds since 1970 when the size check ended

  PlatformJobRecord();
  ~PlatformJobRecord();
};

class CPlatFormDownloader : public CJobDownloader,
                            public IPlatFormSessionEventListener,
                            public ICheckerEventListener {
 public:
  CPlatFormDownloader();
  ~CPlatFormDownloader() override;

  uint32_t Begin(CJob* job) override;
  void Stop(CJob* job) override;

  // ICheckerEventListener
  void OnCheckComplete(void* user, const PlatformSizeCheckResult* result) override;
  void OnCheckError(void* user, uint32_t code, const char* text) override;

  // IPlatFormSessionEventListener
  void OnAllDone(void* user) override;
  void OnError(void* user, const char* text) override;
  void OnFileDone(void* user, const PlatformFileCopy* file) override;
  void OnProgress(void* user) override;
  void OnFileOpened(const char* path, void* user) override;
  void OnErrorCode(void* user, uint32_t code, const char* text) override;

  // The record of a job in the downloader's hands, or null.
  PlatformJobRecord* FindRecord(const CJob* job) const;
  size_t record_count() const { return records_.size(); }
  CPlatformReporter* reporter() const { return reporter_.get(); }

 private:
  bool Owns(const PlatformJobRecord* record) const;
  // Takes the record out of the list and hands it over, or null when it is not there.
  std::unique_ptr<PlatformJobRecord> Unlink(PlatformJobRecord* record);
  void RemoveRecord(PlatformJobRecord* record);
  void StartSizeCheck(PlatformJobRecord* record);
  // The session knows the size each file must end with: given, or probed.
  void StartSession(PlatformJobRecord* record, const std::map<uint32_t, int64_t>& sizes);
  void Report(const PlatformJobRecord* record);
  void UpdateProgress(const PlatformJobRecord* record);

  std::vector<std::unique_ptr<PlatformJobRecord>> records_;
  std::unique_ptr<CPlatformReporter> reporter_;
};

// The fields of the job's file entries that the probes and the session copy, in the job's order.
std::vector<PlatformEntrySource> PlatformEntriesOf(const CJob& job);

// Drops a record's checker and session, each detached from its listener first.
void ReleaseRecordWork(PlatformJobRecord* record);
