#pragma once
// One HTTP GET of the engine updater over one connection: fetches the next address of the entry
// it is given, keeps the body whole in memory once it is complete, hands it to the entry and
// reports the outcome to the updater. An entry with a hash list is fetched in two GETs on the same
// session (hash list, then main data). Each Begin opens a new connection.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/download_session_listener.h"
#include "engine/progress_file.h"
#include "http/http_client_listener.h"
#include "object/smart_ptr.h"

class CDownloadSession : public nwIHttpClientExEventListener {
 public:
  static constexpr uint32_t kConnectTimeoutSeconds = 4;
  static constexpr uint32_t kIdlePeriods = 4;
  // A fetch that cannot even start reports its failure this much later, from a timer, so that
  // the updater never hears of it inside its own call to Begin.
  static constexpr uint32_t kDeferredFailureMs = 100;

  CDownloadSession() = default;
  ~CDownloadSession() override;
  CDownloadSession(const CDownloadSession&) = delete;
  CDownloadSession& operator=(const CDownloadSession&) = delete;

  void SetListener(IDownloadSessionEventListener* listener, void* context) {
    listener_ = listener;
    context_ = context;
  }
  // Null detaches the entry.
  void SetFile(IProgressFile* file) { file_ = file; }
  IProgressFile* file() const { return file_; }
  // Starts fetching the entry's next address; without an entry or address the session stays idle.
  void Begin();
  bool IsActive() const { return active_ != 0; }
  const std::string& url() const { return url_; }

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
  static void OnDeferredFailure(void* user);
  bool StartFetch();
  // Ends the fetch with a session error; the last thing its caller does.
  void Fail(uint32_t code);
  // Drops the connection from inside its own callbacks: no more calls, closed, released later.
  void Close();

  IDownloadSessionEventListener* listener_ = nullptr;
  void* context_ = nullptr;
  tvSmartPtr connection_;
  std::string url_;
  std::vector<uint8_t> body_;
  uint64_t content_length_ = 0;
  IProgressFile* file_ = nullptr;
  uint32_t active_ = 0;
  uint32_t type_ = 0;
  tvSmartPtr failure_timer_;
};
