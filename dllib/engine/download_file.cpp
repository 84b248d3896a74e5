/*
 * Implements an update entry's two-step fetch. While a hash-list address is set, it is the next
 * URL. When that list arrives, OnData clears the address, so the main address comes next, and the
 * received list is kept for every later try. OnData passes manifest or main data to the listener
 * and records the type, which IsDone then checks. TryAcquire and OnTryEnded bracket each try with
 * a busy flag and, unless the entry is unlimited, a counter that starts at kTries.
 */
#include "engine/download_file.h"

#include "engine/update_codes.h"

namespace {

bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

CDownloadFile::CDownloadFile(const char* url, const char* hash_url, const char* name, const char* folder) {
  if (!Given(url)) return;
  url_ = url;
  if (Given(hash_url)) {
    hash_url_ = hash_url;
    hash_list_ = std::make_unique<std::vector<uint8_t>>();
  }
  if (Given(name)) name_ = name;
  if (Given(folder)) folder_ = folder;
}

bool CDownloadFile::GetNextUrl(std::string* out) {
  if (out) *out = CurrentUrl();
  return true;
}

// False only right after a hash list arrives, which tells the session to fetch the main data next.
bool CDownloadFile::IsDone() { return last_type_ != kEntryTypeHashList; }

uint32_t CDownloadFile::GetType(const char* url) {
  if (!Given(url)) return kEntryTypeUnknown;
  if (IsManifest()) return kEntryTypeManifest;
  if (!hash_url_.empty() && hash_url_ == url) return kEntryTypeHashList;
  if (url_ == url) return kEntryTypeMain;
  return kEntryTypeUnknown;
}

uint32_t CDownloadFile::OnData(const char* url, const uint8_t* data, uint64_t size, uint32_t* type) {
  if (url == nullptr || data == nullptr || size == 0 || type == nullptr) return kUpdateNoData;
  if (IsManifest()) {
    *type = last_type_ = kEntryTypeManifest;
    return listener_ ? listener_->OnManifest(context_, data, size) : kUpdateUnknownAddress;
  }
  if (!hash_url_.empty() && hash_url_ == url) {
    *type = last_type_ = kEntryTypeHashList;
    // From now on the main data is next; the list stays for every later try.
    hash_url_.clear();
    if (!hash_list_) return kUpdateUnknownAddress;
    hash_list_->assign(data, data + static_cast<uint32_t>(size));
    return kUpdateDone;
  }
  if (url_ != url) return kUpdateUnknownAddress;
  *type = last_type_ = kEntryTypeMain;
  return listener_ ? listener_->OnFile(context_, hash_list_.get(), data, size) : kUpdateUnknownAddress;
}

bool CDownloadFile::TryAcquire() {
  if (busy_) return false;
  if (!unlimited_) {
    // The counter is decremented before the check. Starting at 3, three tries leave 2, 1 and 0,
    // and a fourth takes it to -1 and fails.
    if (--tries_left_ < 0) return false;
  }
  busy_ = 1;
  return true;
}

bool CDownloadFile::OnTryEnded(bool ok) {
  busy_ = 0;
  // After the third try the counter is 0, so even a failed end returns true and the entry is
  // dropped.
  return ok || tries_left_ < 1;
}

bool CDownloadFile::MatchesUrl(const char* url) const { return url != nullptr && CurrentUrl() == url; }
