#pragma once
// One entry of the engine updater's file list: a main address, optionally the address of its
// block-hash list, the folder and name it unpacks as, and its tries. An entry with a hash-list
// address fetches that list first and keeps it, then its main data, which goes with the kept list
// to the file list for checking and unpacking. The manifest entry has neither hash list, name nor
// folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/download_file_listener.h"
#include "engine/progress_file.h"

class CDownloadFile : public IProgressFile {
 public:
  static constexpr int32_t kTries = 3;

  // Each text is kept only when given and not empty; with no main address nothing is kept.
  CDownloadFile(const char* url, const char* hash_url, const char* name, const char* folder);
  ~CDownloadFile() override = default;
  CDownloadFile(const CDownloadFile&) = delete;
  CDownloadFile& operator=(const CDownloadFile&) = delete;

  bool GetNextUrl(std::string* out) override;
  bool IsDone() override;
  uint32_t OnData(const char* url, const uint8_t* data, uint64_t size, uint32_t* type) override;
  uint32_t GetType(const char* url) override;

  void SetListener(IDownloadFileEventListener* listener, void* context) {
    listener_ = listener;
    context_ = context;
  }

  // Takes a try: fails while busy, or when counted tries are used up.
  bool TryAcquire();
  // Ends the running try; true when the entry is to be removed (done, or out of tries).
  bool OnTryEnded(bool ok);
  // The address equals the one this entry fetches next.
  bool MatchesUrl(const char* url) const;
  void SetUnlimited(bool unlimited) { unlimited_ = unlimited ? 1 : 0; }

  bool IsManifest() const { return !hash_list_ && folder_.empty() && name_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& hash_url() const { return hash_url_; }
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  const std::vector<uint8_t>* hash_list() const { return hash_list_.get(); }
  bool busy() const { return busy_ != 0; }
  int32_t tries_left() const { return tries_left_; }

 private:
  const std::string& CurrentUrl() const { return hash_url_.empty() ? url_ : hash_url_; }

  IDownloadFileEventListener* listener_ = nullptr;
  void* context_ = nullptr;
  std::string url_;
  std::string hash_url_;
  std::string folder_;  // ends in '/'
  std::string name_;
  uint32_t last_type_ = 0;
  std::unique_ptr<std::vector<uint8_t>> hash_list_;  // present with a hash-list address, filled on arrival
  uint32_t busy_ = 0;
  uint32_t unlimited_ = 0;
  int32_t tries_left_ = kTries;
};
