#include "data/data_download_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "connection/qos.h"
#include "connection/qos_context.h"
#include "core/data_download_session_event_listener.h"
#include "core/global_lock.h"
#include "core/http_status.h"
#include "dllib.h"
#include "http/http_connection_drop.h"
#include "sync/mutex.h"
#include "timer/timer.h"
#include "url/uri_codec.h"


CDataDownloadSession::CDataDownloadSession() = default;

CDataDownloadSession::~CDataDownloadSession() {
  tvSmartPtr lock = GlobalLock();
  cpCMutexLock hold(lock);
  Close(false);
}

void CDataDownloadSession::Start(const char* url) {
  if (url == nullptr || url[0] == '\0') return;
  tvSmartPtr lock = GlobalLock();
  cpCMutexLock hold(lock);
  // Only the newest fetch reports: a running one is dropped without an event.
  Close(false);
  url_ = url;
  redirect_url_.Empty();
  redirects_ = 0;
  // Only a network core that is already down refuses at once; the outcome of every fetch comes
  // later, on the library thread.
  if (!Connect(url_)) Fail(kReasonConnectFailed, false);
}

uint32_t CDataDownloadSession::GetSize(uint64_t* out) const {
  if (content_length_ == 0 || out == nullptr) return DL_RESULT_FAILED;
  *out = content_length_;
  return DL_RESULT_OK;
}

uint32_t CDataDownloadSession::CopyData(DlDataBuffer* io) const {
  if (io == nullptr || io->data == nullptr || content_length_ == 0 || io->size != content_length_ || !buffer_) {
    return DL_RESULT_FAILED;
  }
  std::memcpy(io->data, buffer_.get(), static_cast<size_t>(content_length_));
  return DL_RESULT_OK;
}

bool CDataDownloadSession::Connect(const char* url) {
  cpCQoS* qos = cpCQoS::Instance();
  if (qos == nullptr) return false;
  qos->Lock();
  // A fetch that fails before its header must not leave the previous length readable as if it
  // were this fetch's.
  content_length_ = 0;
  connection_.CreateInstance(CLSID_cpCQoSContext);
  if (!tick_timer_ && tick_timer_.CreateInstance(CLSID_cpCTimer)) {
    tick_timer_.As<cpCTimer>()->Start(kTickMs, &OnTick, this, kTickTag, GlobalLock());
  }
  const bool made = static_cast<bool>(connection_);
  if (auto* q = connection_.As<tvIQoSContext>()) {
    q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr);
    uint32_t connect_timeout = kConnectTimeoutSeconds;
    uint32_t idle_periods = kIdleTimeoutPeriods;
    q->SetOption(kQoSOptionConnectTimeout, &connect_timeout);
    q->SetOption(kQoSOptionIdleTimeout, &idle_periods);
    q->AddLayer(CLSID_nwCHttpClientExLayer, 0);
    if (tvIHttpClientExLayer* layer = Layer()) {
      layer->SetListener(this, nullptr);
      // A URL that cannot be opened (no host that resolves, a scheme the core does not speak)
      // makes no connect: the idle time-out of the opened connection ends the fetch.
      layer->Open(url);
      layer->SendGET();
    }
  }
  qos->Unlock();
  return made;
}

tvIHttpClientExLayer* CDataDownloadSession::Layer() const {
  auto* q = connection_.As<tvIQoSContext>();
  return q ? static_cast<tvIHttpClientExLayer*>(q->GetTopLayer()) : nullptr;
}

void CDataDownloadSession::Close(bool mark_bad) {
  if (tick_timer_) {
    tick_timer_.As<cpCTimer>()->Stop();
    tick_timer_ = nullptr;
  }
  if (mark_bad && connection_) connection_.As<tvIQoSContext>()->MarkAddressBad();
  nwDropHttpConnection(connection_, true);
}

void CDataDownloadSession::Fail(uint32_t reason, bool mark_bad) {
  Close(mark_bad);
  // A body cut short is not the file: nobody may copy it out as if it were.
  content_length_ = 0;
  received_ = 0;
  buffer_.reset();
  if (listener_) listener_->OnDataError(reason);
}

void CDataDownloadSession::OnTick(void* user) {
  auto* self = static_cast<CDataDownloadSession*>(user);
  if (self->listener_) self->listener_->OnDataTick();
}

void CDataDownloadSession::OnConnected(void*) { content_length_ = 0; }

void CDataDownloadSession::OnResponseHeader(void*) {
  tvIHttpClientExLayer* layer = Layer();
  if (layer == nullptr) return;
  uint32_t status = 0;
  layer->GetStatusCode(&status);
  if (status == kHttpStatusOk) {
    uint64_t length = 0;
    layer->GetContentLength(&length);
    if (length == 0 || length > kMaxLength) {
      Fail(kReasonBadResponse, true);
      return;
    }
    received_ = 0;
    buffer_.reset();
    buffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]());
    if (!buffer_) {
      Fail(kReasonBadResponse, false);
      return;
    }
    content_length_ = length;
    return;
  }
  if (status == kHttpStatusFound || status == kHttpStatusSeeOther) {
    tvCString location;
    tvCString target;
    if (!tvFailed(layer->GetHeader("Location:", &location))) utUtf8ToAnsi(location, target);
    const bool usable = !target.IsEmpty() && redirects_ < kMaxRedirects;
    Close(!usable);
    if (!usable) {
      Fail(kReasonBadResponse, false);
      return;
    }
    redirect_url_ = target;
    ++redirects_;
    if (!Connect(redirect_url_)) Fail(kReasonBadResponse, false);
    return;
  }
  Fail(kReasonBadResponse, true);
}

int32_t CDataDownloadSession::OnReceiveData(void*, const uint8_t* data, uint32_t length) {
  if (!connection_) return 0;
  if (buffer_ && received_ < content_length_) {
    // Bytes past the announced length have no place in the buffer: they are dropped.
    const uint64_t n = std::min<uint64_t>(length, content_length_ - received_);
    std::memcpy(buffer_.get() + received_, data, static_cast<size_t>(n));
    received_ += n;
  }
  return static_cast<int32_t>(length);
}

void CDataDownloadSession::OnReceiveComplete(void*) {
  if (!connection_) return;
  Close(false);
  if (listener_) listener_->OnDataComplete(buffer_.get(), content_length_);
}

void CDataDownloadSession::OnSendReady(void*) {}

void CDataDownloadSession::OnClosed(void*) {
  // Completion detaches before it closes, so a close that reaches us ends an unfinished fetch,
  // also one whose body was cut short after its header.
  Fail(kReasonClosed, true);
}

void CDataDownloadSession::OnConnectFailed(void*) { Fail(kReasonConnectFailed, false); }

void CDataDownloadSession::OnTimeout(void*) { Fail(kReasonIdleTimeout, false); }

void CDataDownloadSession::OnHostUnreachable(void*) { Fail(kReasonHostUnreachable, false); }
