#pragma once
// Length probes of the plain downloader: before a job is fetched, every file added without a size
// is asked for its length with a GET whose response head alone is read (the connection is closed
// as soon as it is known). At most five probes run at once; each length is checked against the
// free space of the file's disk. The first failure ends the check.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http_client_listener.h"
#include "object/smart_ptr.h"
#include "plain/checker_listener.h"
#include "plain/file_entry_source.h"
#include "plain/file_size_check_session_listener.h"

// The checker's copy of an entry whose size is not known.
struct PlatformEntryCopy {
  uint32_t index = 0;
  std::string url_list;
  std::string folder;
  std::string name;
  int64_t size = -1;  // the probed length once known
};

// One probe.
class CPlatformFileSizeCheckSession : public nwIHttpClientExEventListener {
 public:
  static constexpr uint32_t kMaxTries = 3;
  static constexpr uint32_t kConnectTimeoutSeconds = 3;
  static constexpr uint32_t kIdleTimeoutPeriods = 3;
  static constexpr size_t kMaxErrorText = 1023;

  CPlatformFileSizeCheckSession() = default;
  ~CPlatformFileSizeCheckSession() override;
  CPlatformFileSizeCheckSession(const CPlatformFileSizeCheckSession&) = delete;
  CPlatformFileSizeCheckSession& operator=(const CPlatformFileSizeCheckSession&) = delete;

  void SetListener(IPlatformFileSizeCheckSessionEventListener* listener, void* user);
  // The copy stays the caller's and outlives the probe.
  void Start(PlatformEntryCopy* copy);

  void OnConnected(void* user) override;
  void OnResponseHeader(void* user) override;
  int32_t OnReceiveData(void* user, const uint8_t* data, uint32_t length) override;
  void OnReceiveComplete(void* user) override;
  void OnSendReady(void* user) override;
  void OnClosed(void* user) override;
  void OnConnectFailed(void* user) override;
  void OnTimeout(void* user) override;
  void OnHostUnreachable(void* user) override;

 private:
  void Request();
  void DropConnection(bool close);
  void Fail(uint32_t code);

  tvSmartPtr connection_;
  PlatformEntryCopy* copy_ = nullptr;
  uint32_t tries_ = 0;
  uint32_t url_index_ = 0;
  std::string current_url_;
  std::string redirect_url_;
  std::vector<std::string> alternatives_;
  IPlatformFileSizeCheckSessionEventListener* listener_ = nullptr;
  void* user_ = nullptr;
};

class CPlatformFileSizeChecker : public IPlatformFileSizeCheckSessionEventListener {
 public:
  static constexpr uint32_t kMaxProbes = 5;

  CPlatformFileSizeChecker() = default;
  ~CPlatformFileSizeChecker() override;
  CPlatformFileSizeChecker(const CPlatformFileSizeChecker&) = delete;
  CPlatformFileSizeChecker& operator=(const CPlatformFileSizeChecker&) = delete;

  // None and null detach the checker.
  void SetListener(ICheckerEventListener* listener, void* user);
  // Without a file to probe, the result is given from inside this call.
  void Start(const std::vector<PlatformEntrySource>& entries);

  void OnChecked(void* user) override;
  void OnError(void* user, uint32_t code, const char* text) override;

  size_t running() const { return running_.size(); }
  uint32_t done() const { return done_; }

 private:
  void LaunchProbes();
  void Complete();

  uint32_t next_ = 0;
  uint32_t done_ = 0;
  std::vector<std::unique_ptr<PlatformEntryCopy>> copies_;
  std::map<uint32_t, int64_t> given_sizes_;  // by entry index
  std::vector<std::unique_ptr<CPlatformFileSizeCheckSession>> running_;
  ICheckerEventListener* listener_ = nullptr;
  void* user_ = nullptr;
  // Cleared by the destructor, so a launch loop notices a listener that deleted the checker.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
