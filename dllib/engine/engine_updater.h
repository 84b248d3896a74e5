#pragma once
// The engine updater: fetches the update manifest, decides what to fetch, has each engine package
// fetched into memory on a session of its own, checks it against its block-hash list, unpacks it
// into the engine folder, and finally starts the engine. Nothing reaches the disk before a
// package has passed its check.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/download_file.h"
#include "engine/download_file_listener.h"
#include "engine/download_session.h"
#include "engine/download_session_listener.h"
#include "engine/downloader_listener.h"
#include "engine/update_codes.h"
#include "object/smart_ptr.h"

class CXMLParserTovrel;

// The update's success flag: 1 until a received body could not be used.
class CUpdateResult {
 public:
  virtual ~CUpdateResult() = default;
  void Set(uint32_t ok) { ok_ = ok; }
  uint32_t Get() const { return ok_; }

 private:
  uint32_t ok_ = 1;
};

// The update's entries and what the manifest said; reads the manifest and checks and unpacks
// the packages its entries bring.
class CDownloadFileList : public IDownloadFileEventListener {
 public:
  CDownloadFileList() = default;
  virtual ~CDownloadFileList();
  CDownloadFileList(const CDownloadFileList&) = delete;
  CDownloadFileList& operator=(const CDownloadFileList&) = delete;

  // Not added when an entry already fetches that address next.
  void AddFile(const char* url, const char* hash_url, const char* name, const char* folder);
  // The first entry, in list order, that can take a try; null when none can.
  CDownloadFile* AcquireNext();
  // The entry's try ended; removes and destroys it when it is done or out of tries.
  void OnTryEnded(CDownloadFile* entry, bool ok);
  void SetUnlimited(bool unlimited);
  int32_t GetCount() const { return static_cast<int32_t>(entries_.size()); }
  CDownloadFile* GetAt(int32_t i) const { return entries_[static_cast<size_t>(i)]; }
  const std::string& version() const { return version_; }

  uint32_t OnManifest(void* context, const uint8_t* data, uint64_t size) override;
  uint32_t OnFile(void* context, const std::vector<uint8_t>* hash_list, const uint8_t* data, uint64_t size) override;

  // "7z" gives 1, "zip" 2 (any case), anything else 0: the text after the address's last '.'.
  static int ClassifyArchive(const std::string& url);

 private:
  uint32_t ReadEngineVersion(const CXMLParserTovrel& xml);
  std::vector<std::string> BuildUpdateList();
  uint32_t AddPackageEntry(const CXMLParserTovrel& xml);
  uint32_t AddFileEntries(const CXMLParserTovrel& xml, const std::vector<std::string>& update_list);

  std::vector<CDownloadFile*> entries_;  // owned, in the order added
  std::string version_;
};

class CDownloader : public IDownloadSessionEventListener {
 public:
  static constexpr uint32_t kRetryMs = 1000;
  static constexpr uint32_t kRetryTimerTag = 0xFFFFFFFF;

  explicit CDownloader(IDownloaderEventListener* listener);
  virtual ~CDownloader();
  CDownloader(const CDownloader&) = delete;
  CDownloader& operator=(const CDownloader&) = delete;

  // Fetches the manifest; everything after runs in network and timer callbacks.
  void BeginUpdate();

  void OnStart(void* context) override;
  void OnComplete(void* context, const DownloadCompletion* record) override;
  void OnError(void* context, uint32_t code) override;
  void OnHeader(void* context, const char* url, uint64_t length) override;
  void OnProgress(void* context, const char* url, uint64_t received) override;

  const CDownloadFileList& file_list() const { return file_list_; }
  uint32_t success() const { return result_.Get(); }
  size_t session_count() const { return sessions_.size(); }
  CDownloadSession* session(size_t i) const { return i < sessions_.size() ? sessions_[i] : nullptr; }
  bool retrying() const { return static_cast<bool>(retry_timer_); }
  bool over() const { return over_; }

 private:
  static void OnRetryTimer(void* user);
  CDownloadSession* NewSession();
  CDownloadSession* FirstIdleSession() const;
  void StartNext(bool create);
  void FinishUpdate();
  void StopRetryTimer();
  void RemoveSession(CDownloadSession* session);
  CDownloadFile* EntryOf(const CDownloadSession* session) const;

  IDownloaderEventListener* listener_;
  CDownloadFileList file_list_;
  CUpdateResult result_;
  std::vector<CDownloadSession*> sessions_;  // owned
  tvSmartPtr retry_timer_;
  // Set once the engine was started or the update stopped: late callbacks then start nothing.
  bool over_ = false;
};

// The installed engine's version: the "version" of the executable's package note; empty when the
// file is missing or carries none.
std::string GetFileVersionText(const std::string& path);
