#include "engine/download_session.h"

#include "connection/qos.h"
#include "connection/qos_context.h"
#include "core/global_lock.h"
#include "core/http_status.h"
#include "engine/update_codes.h"
#include "http/http_client_layer.h"
#include "http/http_connection_drop.h"
#include "sync/mutex.h"
#include "timer/timer.h"

namespace {

constexpr uint32_t kTimerTag = 0xFFFFFFFF;

}  // namespace

CDownloadSession::~CDownloadSession() {
  if (failure_timer_) failure_timer_.As<cpCTimer>()->Stop();
  Close();
}

void CDownloadSession::Begin() {
  if (file_ == nullptr) return;
  std::string url;
  if (!file_->GetNextUrl(&url) || url.empty()) return;
  url_ = url;
  active_ = 1;
  type_ = file_->GetType(url_.c_str());
  // A reused session must not judge this fetch by the last one's length.
  content_length_ = 0;
  if (StartFetch()) return;
  // Nothing will ever come from the network for this fetch (an address the HTTP layer refuses, a
  // host that does not resolve, no free connection slot): report it a moment later instead.
  Close();
  failure_timer_.CreateInstance(CLSID_cpCTimer);
  if (failure_timer_) {
    failure_timer_.As<cpCTimer>()->Start(kDeferredFailureMs, &OnDeferredFailure, this, kTimerTag, GlobalLock());
  }
}

bool CDownloadSession::StartFetch() {
  const tvSmartPtr global = GlobalLock();
  if (!global || !connection_.CreateInstance(CLSID_cpCQoSContext)) return false;
  cpCMutexLock lock(global);
  auto* connection = connection_.As<tvIQoSContext>();
  if (tvFailed(connection->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr))) return false;
  const uint32_t connect_timeout = kConnectTimeoutSeconds;
  const uint32_t idle_periods = kIdlePeriods;
  connection->SetOption(kQoSOptionConnectTimeout, &connect_timeout);
  connection->SetOption(kQoSOptionIdleTimeout, &idle_periods);
  if (tvFailed(connection->AddLayer(CLSID_nwCHttpClientExLayer, 0))) return false;
  auto* layer = static_cast<tvIHttpClientExLayer*>(connection->GetTopLayer());
  if (layer == nullptr) return false;
  layer->SetListener(this, nullptr);
  if (tvFailed(layer->Open(url_.c_str()))) return false;
  layer->SendGET();
  return true;
}

void CDownloadSession::OnDeferredFailure(void* user) {
  auto* self = static_cast<CDownloadSession*>(user);
  self->failure_timer_.As<cpCTimer>()->Stop();
  if (self->active_) self->Fail(kSessionConnectFailed);
}

void CDownloadSession::Fail(uint32_t code) {
  active_ = 0;
  Close();
  if (listener_) listener_->OnError(context_, code);
}

void CDownloadSession::Close() { nwDropHttpConnection(connection_, true); }

void CDownloadSession::OnConnected(void*) {
  content_length_ = 0;
  if (listener_) listener_->OnStart(context_);
}

void CDownloadSession::OnResponseHeader(void*) {
  uint32_t status = 0;
  uint64_t length = 0;
  if (connection_) {
    auto* layer = static_cast<tvIHttpClientExLayer*>(connection_.As<tvIQoSContext>()->GetTopLayer());
    layer->GetStatusCode(&status);
    layer->GetContentLength(&length);
  }
  // Redirects are not followed: anything but a 200 with a length we can hold fails the fetch.
  if (status != kHttpStatusOk || length == 0 || length > kMaxUpdateBodyBytes) {
    Fail(kSessionBadResponse);
    return;
  }
  content_length_ = length;
  if (type_ == kEntryTypeMain && listener_) listener_->OnHeader(context_, url_.c_str(), length);
}

int32_t CDownloadSession::OnReceiveData(void*, const uint8_t* data, uint32_t length) {
  if (!connection_) return 0;
  // The layer keeps unconsumed bytes and offers them again with the next ones, so the body is
  // taken in one copy once it is all there.
  if (length < content_length_) {
    if (type_ == kEntryTypeMain && listener_) listener_->OnProgress(context_, url_.c_str(), length);
    return 0;
  }
  if (type_ == kEntryTypeMain && listener_) listener_->OnProgress(context_, url_.c_str(), content_length_);
  body_.assign(data, data + content_length_);
  return static_cast<int32_t>(content_length_);
}

void CDownloadSession::OnReceiveComplete(void*) {
  uint32_t code = kUpdateUnknownAddress;
  if (file_) code = file_->OnData(url_.c_str(), body_.data(), content_length_, &type_);
  Close();
  if (file_ && !file_->IsDone()) {
    // The hash list just arrived: its main data follows on this session, reported as one try.
    Begin();
    return;
  }
  active_ = 0;
  DownloadCompletion record{url_, type_, code};
  if (listener_) listener_->OnComplete(context_, &record);
}

void CDownloadSession::OnSendReady(void*) {}

void CDownloadSession::OnClosed(void*) {
  const bool was_active = active_ != 0;
  active_ = 0;
  Close();
  // Closed before the body was complete: with no head yet, or part way through the body. Both
  // end the try, or the updater would wait for it forever.
  if (was_active && listener_) listener_->OnError(context_, kSessionClosed);
}

void CDownloadSession::OnConnectFailed(void*) { Fail(kSessionConnectFailed); }

void CDownloadSession::OnTimeout(void*) { Fail(kSessionTimeout); }

void CDownloadSession::OnHostUnreachable(void*) { Fail(kSessionHostUnreachable); }
