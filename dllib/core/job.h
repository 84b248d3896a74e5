#pragma once
// A download job: a named list of files, each with one or more alternative URLs, a target folder
// and a name, plus the job's progress record and the records waiting for the application. Touched
// only under the global library lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dllib.h"

// One file of a job; owned by the job, read by the downloaders.
struct CJobFileEntry {
  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kDone = 2;
  static constexpr size_t kJobNameSize = 40;

  uint32_t index = 0;       // entries the job had when this one was added
  std::string urlList;      // trimmed; alternatives separated by '|'
  std::string folder;       // ends with '/'
  std::string name;         // never holds a path separator when taken from an address
  char jobName[kJobNameSize] = {};
  int64_t size = -1;        // the caller's size, -1 when not known; never changes
  uint32_t flag = 0;        // the engine gets its low byte
  uint32_t flag2 = 0;       // always 0
  uint32_t state = kPending;

  std::string Path() const { return folder + name; }
};

class CJob {
 public:
  static constexpr uint32_t kCreated = 0;  // also: stopped
  static constexpr uint32_t kRunning = 1;  // held by a downloader
  static constexpr uint32_t kDone = 2;

  static constexpr size_t kCodeSize = 4;
  static constexpr size_t kNameSize = 33;

  // `jobId` is the job manager's counter (what the engine is told); `handle` is the DlJob the
  // application sees. They are kept apart on purpose: handles start at 1 and are never reused.
  CJob(uint32_t jobId, DlJob handle);
  virtual ~CJob();
  CJob(const CJob&) = delete;
  CJob& operator=(const CJob&) = delete;

  // ---- Set-up (job manager) ----
  void SetName(const char* text);
  void SetCode(const char* text);
  void SetNotifyTarget(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue);
  // 512, or 513 (no URL list), 514 (no folder), 517 (not created/stopped, or the same folder and
  // name already in the job).
  uint32_t AddFile(const char* urlList, const char* folder, const char* name, int64_t size, uint32_t flag,
                   uint32_t flag2);

  // ---- Accessors (downloaders) ----
  size_t GetFileCount() const { return entries_.size(); }
  CJobFileEntry* GetFile(size_t index) const { return index < entries_.size() ? entries_[index].get() : nullptr; }
  CJobFileEntry* FindFileByPath(const std::string& path) const;
  const char* GetCode() const { return code_; }
  const char* GetName() const { return name_; }
  uint32_t GetHighSpeed() const { return highSpeed_; }
  void SetHighSpeed(uint32_t highSpeed) { highSpeed_ = highSpeed; }
  uint32_t GetJobId() const { return jobId_; }
  DlJob GetHandle() const { return handle_; }
  uint32_t GetEngineHandle() const { return engineHandle_; }
  void SetEngineHandle(uint32_t engineHandle) { engineHandle_ = engineHandle; }
  uint8_t GetEngineFlag() const { return engineFlag_; }
  void SetEngineFlag() { engineFlag_ = 1; }
  uint32_t GetState() const { return state_; }
  bool IsRunning() const { return state_ == kRunning; }
  void SetRunning() { state_ = kRunning; }
  void SetCreated() { state_ = kCreated; }
  uint32_t GetFinishedFileCount() const { return finishedFiles_; }
  const DlJobProgress& GetProgressRecord() const { return progress_; }

  // ---- Posting (downloaders, through CJobDownloader) ----
  void SetProgress(const DlJobProgress& record) { progress_ = record; }
  void PostProgress();
  void PostSizeInfo(uint32_t count, uint64_t total);
  void PostFileDone(const char* path, const char* finalPath, const char* text);
  void PostFileDone(const char* path, const char* text) { PostFileDone(path, nullptr, text); }
  void PostComplete(uint32_t a, uint32_t b);
  void PostError(uint32_t code, const char* text = nullptr);
  void PostResumeQuery();

  // ---- Getters (entry points, through the job manager) ----
  void GetProgress(DlJobProgress* out) const;
  // Hand out and free the record; the output is untouched when there is none.
  void TakeSizeInfo(DlJobSizeInfo* out);
  void TakeResult(DlJobResult* out);
  // Pops the oldest record; the output is untouched when the queue is empty.
  void TakeFileDone(DlFileDoneRecord* out);
  // Length plus one of the oldest error's text; 0 when the queue is empty or the text is absent.
  uint32_t GetErrorLength() const;
  // Pops the oldest error; code 512 and the buffer untouched when the queue is empty.
  void TakeError(DlJobError* io);

  size_t QueuedFileDoneCount() const { return fileDone_.size(); }
  size_t QueuedErrorCount() const { return errors_.size(); }

 private:
  struct ErrorRecord {
    uint32_t code;
    std::optional<std::string> text;
  };

  void Raise(uint32_t code);

  std::vector<std::unique_ptr<CJobFileEntry>> entries_;
  std::unordered_map<std::string, CJobFileEntry*> entryMap_;  // by path, letter case kept
  uint32_t state_ = kCreated;
  uint32_t highSpeed_ = 1;
  DlJobProgress progress_{};
  char code_[kCodeSize] = {};
  char name_[kNameSize] = {};
  DlNotifyWindow window_ = 0;
  DlEventCallback callback_ = nullptr;
  uintptr_t userValue_ = 0;
  std::unique_ptr<DlJobSizeInfo> sizeInfo_;
  std::unique_ptr<DlJobResult> result_;
  uint32_t jobId_;
  DlJob handle_;
  uint32_t engineHandle_ = 0;
  std::deque<std::unique_ptr<DlFileDoneRecord>> fileDone_;
  std::deque<ErrorRecord> errors_;
  uint32_t finishedFiles_ = 0;
  uint8_t engineFlag_ = 0;
};

