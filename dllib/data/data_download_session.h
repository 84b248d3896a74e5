#pragma once
// The in-memory download behind DlFetchData: one small file over HTTP or HTTPS into a buffer that
// the application copies out. One session does every such fetch, one at a time; a new Start
// drops the running one quietly. It follows 302 and 303 redirects, ticks its listener once a
// second while a fetch runs, and reports the outcome once: complete, or an error by reason.

#include <cstdint>
#include <memory>

#include "http/http_client_layer.h"
#include "http/http_client_listener.h"
#include "object/smart_ptr.h"
#include "util/string.h"

class IDataDownloadSessionEventListener;
struct DlDataBuffer;

class CDataDownloadSession : public nwIHttpClientExEventListener {
 public:
  // Failure reasons given to OnDataError.
  static constexpr uint32_t kReasonConnectFailed = 3;
  static constexpr uint32_t kReasonBadResponse = 4;
  static constexpr uint32_t kReasonIdleTimeout = 5;
  static constexpr uint32_t kReasonClosed = 6;
  static constexpr uint32_t kReasonHostUnreachable = 7;

  static constexpr uint32_t kTickMs = 1000;
  static constexpr uint32_t kTickTag = 0xFFFFFFFF;
  static constexpr uint32_t kConnectTimeoutSeconds = 4;
  static constexpr uint32_t kIdleTimeoutPeriods = 4;
  // The files fetched this way are small (a file list, a skin archive); a larger length is a
  // broken or hostile answer, not something to page in whole.
  static constexpr uint64_t kMaxLength = uint64_t{512} << 20;
  // A server that redirects in a circle would otherwise keep the fetch (and its ticks) alive
  // for ever.
  static constexpr uint32_t kMaxRedirects = 20;

  CDataDownloadSession();
  ~CDataDownloadSession() override;
  CDataDownloadSession(const CDataDownloadSession&) = delete;
  CDataDownloadSession& operator=(const CDataDownloadSession&) = delete;

  void SetListener(IDataDownloadSessionEventListener* listener) { listener_ = listener; }

  // Nothing for a null or empty URL (no event follows).
  void Start(const char* url);
  // 517 until a 200 response announced a positive length, else 512 with the length.
  uint32_t GetSize(uint64_t* out) const;
  // 517 unless io has a buffer of exactly the announced length; else copies it and returns 512.
  uint32_t CopyData(DlDataBuffer* io) const;

  void OnConnected(void* user) override;
  void OnResponseHeader(void* user) override;
  int32_t OnReceiveData(void* user, const uint8_t* data, uint32_t length) override;
  void OnReceiveComplete(void* user) override;
  void OnSendReady(void* user) override;
  void OnClosed(void* user) override;
  void OnConnectFailed(void* user) override;
  void OnTimeout(void* user) override;
  void OnHostUnreachable(void* user) override;

  // Tests: the address of the last followed redirect.
  const tvCString& redirect_url() const { return redirect_url_; }

 private:
  static void OnTick(void* user);
  // Opens a new connection to `url`; false only when no connection can be made at all (the network
  // core is down). An address that cannot be opened is ended by the idle time-out.
  bool Connect(const char* url);
  void Close(bool mark_bad);
  // Closes and drops whatever a failed fetch left, then reports the reason (the last thing done:
  // the listener may start the next fetch from inside the call).
  void Fail(uint32_t reason, bool mark_bad);
  tvIHttpClientExLayer* Layer() const;

  IDataDownloadSessionEventListener* listener_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t received_ = 0;
  uint64_t content_length_ = 0;
  tvSmartPtr tick_timer_;
  tvSmartPtr connection_;
  tvCString url_;
  tvCString redirect_url_;
  uint32_t redirects_ = 0;
};
