#pragma once
// The size check of listed files: the length of each queued file asked of its server with one
// GET each, at most five at a time, summed. One failing file or one unreachable host ends the
// whole check; the total so far stays readable.

#include <cstdint>
#include <memory>
#include <vector>

#include "data/content_length_check_session_listener.h"
#include "http/http_client_layer.h"
#include "http/http_client_listener.h"
#include "object/smart_ptr.h"
#include "util/string.h"

class IContentLengthCheckerEventListener;

// One file's length request, tried at most three times (a redirect, a bad status, a time-out
// and a close each use a try).
class CContentLengthCheckSession : public nwIHttpClientExEventListener {
 public:
  static constexpr uint32_t kMaxTries = 3;
  static constexpr uint32_t kIdleTimeoutPeriods = 3;

  // The URL is the line up to its first '|'.
  CContentLengthCheckSession(uint32_t index, const char* line, IContentLengthCheckSessionEventListener* listener);
  ~CContentLengthCheckSession() override;
  CContentLengthCheckSession(const CContentLengthCheckSession&) = delete;
  CContentLengthCheckSession& operator=(const CContentLengthCheckSession&) = delete;

  // One try: a request to the redirect target when there is one, else to the URL; after the
  // last try the failure goes to the listener.
  void Begin();
  void Close();
  void SetListener(IContentLengthCheckSessionEventListener* listener) { listener_ = listener; }

  void OnConnected(void* user) override;
  void OnResponseHeader(void* user) override;
  int32_t OnReceiveData(void* user, const uint8_t* data, uint32_t length) override;
  void OnReceiveComplete(void* user) override;
  void OnSendReady(void* user) override;
  void OnClosed(void* user) override;
  void OnConnectFailed(void* user) override;
  void OnTimeout(void* user) override;
  void OnHostUnreachable(void* user) override;

  uint32_t tries() const { return tries_; }
  uint64_t length() const { return length_; }
  const tvCString& url() const { return url_; }
  const tvCString& reason() const { return reason_; }

 private:
  tvIHttpClientExLayer* Layer() const;
  // Host unreachable ends the whole check: no further try.
  void ReportHostUnreachable();

  uint32_t tries_ = 0;
  uint32_t index_;
  uint64_t length_ = 0;
  tvCString url_;
  tvCString redirect_url_;
  tvCString reason_;
  tvSmartPtr connection_;
  IContentLengthCheckSessionEventListener* listener_;
};

class CContentLengthChecker : public IContentLengthCheckSessionEventListener {
 public:
  static constexpr uint32_t kMaxRunning = 5;

  CContentLengthChecker();
  ~CContentLengthChecker() override;
  CContentLengthChecker(const CContentLengthChecker&) = delete;
  CContentLengthChecker& operator=(const CContentLengthChecker&) = delete;

  void SetListener(IContentLengthCheckerEventListener* listener) { listener_ = listener; }

  // Queues the line's first URL; 512.
  uint32_t Add(const char* line);
  void Start();
  uint64_t GetTotal() const { return total_; }

  void OnComplete(uint32_t index, uint64_t length) override;
  void OnFail(uint32_t index, const char* url) override;
  void OnHostUnreach(uint32_t index) override;

  // Tests.
  uint32_t running() const { return running_; }
  uint32_t completed() const { return completed_; }
  size_t session_count() const { return sessions_.size(); }

 private:
  // Closes and destroys every session, last first.
  void Reset();
  void BeginNext();

  uint64_t total_ = 0;
  uint32_t next_index_ = 0;
  uint32_t running_ = 0;
  uint32_t completed_ = 0;
  std::vector<std::unique_ptr<CContentLengthCheckSession>> sessions_;
  int64_t start_time_ = 0;
  IContentLengthCheckerEventListener* listener_ = nullptr;
};
