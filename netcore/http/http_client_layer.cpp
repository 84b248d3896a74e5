#include "http/http_client_layer.h"

#include <cstring>

#include "object/class_ids.h"
#include "resolve/host_resolve_cache.h"
#include "url/url.h"

namespace {

bool HoldsLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

nwCHttpClientExLayer::nwCHttpClientExLayer() { RegisterMessageHandlers(); }

void nwCHttpClientExLayer::RegisterMessageHandlers() { RegisterStreamHandler(&OnResponseDataThunk, this); }

tvResult nwCHttpClientExLayer::SetListener(nwIHttpClientExEventListener* listener, void* user) {
  listener_ = listener;
  user_ = user;
  return NW_OK;
}

tvResult nwCHttpClientExLayer::Open(const char* url) {
  if (url == nullptr || url[0] == '\0') return NW_FAIL;
  tvCString host, path;
  uint16_t port = 0;
  uint32_t scheme = 0;
  if (!ParseUrl(url, host, path, port, scheme)) return NW_FAIL;
  // The host goes into the Host line and the certificate check: an empty one would switch the
  // check off, and control bytes would split the request.
  if (!IsAcceptableHost(host)) return NW_FAIL;
  uint32_t ip = 0;
  if (!nwCHostResolveCache::Resolve(host, port, &ip)) return NW_FAIL;
  if (scheme == kUrlSchemeHttps) {
    tvIUnknown* tls = nullptr;
    if (tvFailed(GetLayer(CLSID_nwCSecureSocketClientLayer, &tls))) AddLayer(CLSID_nwCSecureSocketClientLayer, 1);
  }
  path_ = path;
  request_.SetHeader("Host", host);
  RemoveFlags(kQoSEventSendDrained);
  SetHostName(host);
  cpAddress address;
  address.ip = ip;
  address.port = port;
  SetRemoteAddress(address);
  ConnectTo(&address);
  return NW_OK;
}

tvResult nwCHttpClientExLayer::SetHeader(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || value == nullptr || value[0] == '\0') return NW_FAIL;
  // Fixed headers go out unencoded: a line break would let a value add lines of its own.
  if (HoldsLineBreak(name) || HoldsLineBreak(value)) return NW_FAIL;
  request_.SetHeader(name, value);
  return NW_OK;
}

tvResult nwCHttpClientExLayer::GetStatusCode(uint32_t* out) {
  if (out) *out = response_.GetStatusCode();
  return NW_OK;
}

tvResult nwCHttpClientExLayer::GetContentLength(uint64_t* out) {
  if (out) *out = response_.GetContentLength();
  return NW_OK;
}

tvResult nwCHttpClientExLayer::GetHeader(const char* name, tvCString* out) {
  // A header that the response states twice with different values is no answer at all.
  const nwHttpResponseEntry* entry = response_.FindAgreedResponseHeader(name);
  if (entry == nullptr) return NW_FAIL;
  if (out) *out = entry->value;
  return NW_OK;
}

tvResult nwCHttpClientExLayer::SendGET() {
  request_.SetHeader("GET", path_);
  tvCString text;
  request_.Build(kHttpRequestGET, text);
  if (!text.IsEmpty()) SendRaw(reinterpret_cast<const uint8_t*>(text.GetBuffer()), text.GetLength());
  return NW_OK;
}

bool nwCHttpClientExLayer::OnConnected() {
  if (listener_) listener_->OnConnected(user_);
  return true;
}

bool nwCHttpClientExLayer::OnHostUnreachable() {
  if (listener_) listener_->OnHostUnreachable(user_);
  return true;
}

void nwCHttpClientExLayer::OnClosed() {
  // Cleared first: nothing reaches the listener after this call, even from inside it.
  nwIHttpClientExEventListener* listener = listener_;
  listener_ = nullptr;
  if (listener) listener->OnClosed(user_);
}

bool nwCHttpClientExLayer::OnConnectFailed() {
  if (listener_) listener_->OnConnectFailed(user_);
  return true;
}

bool nwCHttpClientExLayer::OnIdleTimeout() {
  if (listener_) listener_->OnTimeout(user_);
  return true;
}

int32_t nwCHttpClientExLayer::OnResponseDataThunk(const uint8_t* data, uint32_t length, void* user) {
  return static_cast<nwCHttpClientExLayer*>(user)->OnResponseData(data, length);
}

int32_t nwCHttpClientExLayer::OnResponseData(const uint8_t* data, uint32_t length) {
  if (!header_complete_) {
    uint32_t n = nwHttpFindHeaderEnd(data, length, &head_scan_from_);
    if (n == 0) {
      // Unconsumed bytes come back with the next ones; a head that never ends is refused.
      return length >= kHttpMaxHeadBytes ? -1 : 0;
    }
    if (n > kHttpMaxHeadBytes) return -1;
    header_complete_ = 1;
    response_.Parse(data, n);
    if (listener_) listener_->OnResponseHeader(user_);
    return static_cast<int32_t>(n);
  }
  // The core does not decode transfer codings: such a body is not the file's bytes. Its head
  // still went up (a redirect or a 416 means the same with any coding); its first body byte
  // closes the connection, so the caller sees a close, never data or a completion.
  if (response_.HasTransferCoding()) return -1;
  if (listener_ == nullptr) return 0;
  const uint64_t content_length = response_.GetContentLength();
  uint32_t offered = length;
  if (content_length > 0) {
    const uint64_t done = received_ > 0 ? static_cast<uint64_t>(received_) : 0;
    // Bytes past the announced length are not the file's: they are dropped, never delivered.
    if (done >= content_length) return static_cast<int32_t>(length);
    if (content_length - done < offered) offered = static_cast<uint32_t>(content_length - done);
  }
  int32_t c = listener_->OnReceiveData(user_, data, offered);
  if (c < 0 || static_cast<uint32_t>(c) > offered) return -1;
  received_ += c;
  if (listener_ && content_length > 0 && static_cast<uint64_t>(received_) >= content_length) {
    listener_->OnReceiveComplete(user_);
  }
  return c;
}
