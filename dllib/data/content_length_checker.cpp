#include "data/content_length_checker.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "connection/qos.h"
#include "connection/qos_context.h"
#include "core/content_length_checker_event_listener.h"
#include "core/service_log.h"
#include "core/global_lock.h"
#include "core/http_status.h"
#include "dllib.h"
#include "http/http_connection_drop.h"
#include "sync/mutex.h"
#include "timer/clock.h"
#include "url/uri_codec.h"


namespace {

tvCString FirstUrlOf(const char* line) {
  if (line == nullptr) return tvCString();
  const char* bar = std::strchr(line, '|');
  if (bar == nullptr) return tvCString(line);
  return tvCString(std::string(line, bar).c_str());
}

}  // namespace

// --- one file's length request ---

CContentLengthCheckSession::CContentLengthCheckSession(uint32_t index, const char* line,
                                                       IContentLengthCheckSessionEventListener* listener)
    : index_(index), url_(FirstUrlOf(line)), listener_(listener) {}

CContentLengthCheckSession::~CContentLengthCheckSession() {
  tvSmartPtr lock = GlobalLock();
  cpCMutexLock hold(lock);
  Close();
}

tvIHttpClientExLayer* CContentLengthCheckSession::Layer() const {
  auto* q = connection_.As<tvIQoSContext>();
  return q ? static_cast<tvIHttpClientExLayer*>(q->GetTopLayer()) : nullptr;
}

void CContentLengthCheckSession::Begin() {
  tvSmartPtr lock = GlobalLock();
  cpCMutexLock hold(lock);
  if (tries_++ >= kMaxTries) {
    LogFormat("[HiveFetchLib] ContentLength Check Failed reason:%s file:%d url:%s", reason_.GetBuffer(),
              static_cast<int>(index_), url_.GetBuffer());
    if (listener_) listener_->OnFail(index_, url_);
    return;
  }
  if (connection_) return;
  const tvCString& target = redirect_url_.IsEmpty() ? url_ : redirect_url_;
  if (!connection_.CreateInstance(CLSID_cpCQoSContext)) return;
  auto* q = connection_.As<tvIQoSContext>();
  q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr);
  q->AddLayer(CLSID_nwCHttpClientExLayer, 0);
  uint32_t idle_periods = kIdleTimeoutPeriods;
  q->SetOption(kQoSOptionIdleTimeout, &idle_periods);
  tvIHttpClientExLayer* layer = Layer();
  if (layer == nullptr) return;
  layer->SetListener(this, nullptr);
  // A URL that cannot be opened (no host name resolves, or no http/https address at all) starts
  // no connect: the idle time-out of the opened connection ends the try.
  layer->Open(target);
  layer->SendGET();
}

void CContentLengthCheckSession::Close() { nwDropHttpConnection(connection_, true); }

void CContentLengthCheckSession::ReportHostUnreachable() {
  reason_ = "HostUnreach";
  Close();
  LogFormat("[HiveFetchLib] CLCS HU(file:%d)", static_cast<int>(index_));
  if (listener_) listener_->OnHostUnreach(index_);
}

void CContentLengthCheckSession::OnConnected(void*) {}

void CContentLengthCheckSession::OnResponseHeader(void*) {
  tvIHttpClientExLayer* layer = Layer();
  if (layer == nullptr) return;
  uint32_t status = 0;
  uint64_t length = 0;
  tvCString location;
  layer->GetStatusCode(&status);
  layer->GetContentLength(&length);
  layer->GetHeader("Location:", &location);
  // The head is all a length request needs.
  Close();
  if (status == kHttpStatusOk) {
    length_ = length;
    if (listener_) listener_->OnComplete(index_, length);
    return;
  }
  char reason[32];
  std::snprintf(reason, sizeof reason, "ResCode:%u", status);
  reason_ = reason;
  if (status == kHttpStatusFound || status == kHttpStatusSeeOther) {
    tvCString target;
    utUtf8ToAnsi(location, target);
    redirect_url_ = target;
  }
  Begin();
}

int32_t CContentLengthCheckSession::OnReceiveData(void*, const uint8_t*, uint32_t length) {
  return static_cast<int32_t>(length);
}

void CContentLengthCheckSession::OnReceiveComplete(void*) {}

void CContentLengthCheckSession::OnSendReady(void*) {}

void CContentLengthCheckSession::OnClosed(void*) {
  reason_ = "Closed";
  // The connection is closing already: only detach from it and let the collector release it.
  nwDropHttpConnection(connection_, false);
  Begin();
}

// The log line goes out before the new try: that try may end the check, which destroys this
// session.
void CContentLengthCheckSession::OnConnectFailed(void*) {
  reason_ = "ConnectTimeout";
  Close();
  LogFormat("[HiveFetchLib] CLCS CT(file:%d)", static_cast<int>(index_));
  Begin();
}

void CContentLengthCheckSession::OnTimeout(void*) {
  reason_ = "RecvTimeout";
  Close();
  LogFormat("[HiveFetchLib] CLCS RT(file:%d)", static_cast<int>(index_));
  Begin();
}

void CContentLengthCheckSession::OnHostUnreachable(void*) { ReportHostUnreachable(); }

// --- the checker ---

CContentLengthChecker::CContentLengthChecker() = default;

CContentLengthChecker::~CContentLengthChecker() { Reset(); }

uint32_t CContentLengthChecker::Add(const char* line) {
  sessions_.push_back(
      std::make_unique<CContentLengthCheckSession>(static_cast<uint32_t>(sessions_.size()), line, this));
  return DL_RESULT_OK;
}

void CContentLengthChecker::Start() {
  start_time_ = cpGetTime64();
  LogFormat("[HiveFetchLib] Start ContentLength Check file:%d", static_cast<int>(sessions_.size()));
  if (sessions_.empty()) {
    if (listener_) listener_->OnSizeCheckComplete(total_);
    return;
  }
  // A new check counts afresh: an earlier one left its total and count behind, which would
  // otherwise inflate this total and keep the end test from ever matching.
  if (running_ == 0 && next_index_ == 0) {
    total_ = 0;
    completed_ = 0;
  }
  // A try that fails at once may end the check inside Begin, which empties the array.
  while (running_ < kMaxRunning && next_index_ < sessions_.size()) BeginNext();
}

void CContentLengthChecker::BeginNext() {
  ++running_;
  ++next_index_;
  sessions_[next_index_ - 1]->Begin();
}

void CContentLengthChecker::OnComplete(uint32_t, uint64_t length) {
  total_ += length;
  ++completed_;
  if (running_ > 0) --running_;
  if (completed_ >= sessions_.size()) {
    LogFormat("[HiveFetchLib] ContentLength Check Complete file:%d sec:%d", static_cast<int>(completed_),
              static_cast<int>(cpGetTime64() - start_time_));
    Reset();
    if (listener_) listener_->OnSizeCheckComplete(total_);
    return;
  }
  if (next_index_ < sessions_.size() && running_ < kMaxRunning) BeginNext();
}

void CContentLengthChecker::OnFail(uint32_t, const char* url) {
  // The text belongs to a session that the reset destroys.
  const std::string failed = url ? url : "";
  Reset();
  if (listener_) listener_->OnSizeCheckFail(failed.c_str());
}

void CContentLengthChecker::OnHostUnreach(uint32_t) {
  Reset();
  if (listener_) listener_->OnSizeCheckHostUnreach();
}

void CContentLengthChecker::Reset() {
  tvSmartPtr lock = GlobalLock();
  cpCMutexLock hold(lock);
  while (!sessions_.empty()) {
    std::unique_ptr<CContentLengthCheckSession> session = std::move(sessions_.back());
    sessions_.pop_back();
    session->Close();
    session->SetListener(nullptr);
  }
  running_ = 0;
  next_index_ = 0;
}
