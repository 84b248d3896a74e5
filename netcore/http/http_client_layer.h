#pragma once
// The HTTP client layer: the top layer of a connection that fetches one URL with one GET. It
// parses the URL, resolves the host through the resolution cache, stacks the TLS layer under
// itself for https, builds the request, parses the response head and passes the body through
// unchanged to its listener. Status codes and redirects are the caller's business.

#include <cstdint>

#include "http/http_client_listener.h"
#include "http/http_request.h"
#include "http/http_response.h"
#include "layer/application_stack.h"
#include "util/string.h"

class tvIHttpClientExLayer : public tvIUnknown {
 public:
  virtual tvResult SetListener(nwIHttpClientExEventListener* listener, void* user) = 0;
  // NW_FAIL (and no listener call, no connect) for a bad URL or an unresolvable host.
  virtual tvResult Open(const char* url) = 0;
  // NW_FAIL for a null or empty name or value, or one holding a line break.
  virtual tvResult SetHeader(const char* name, const char* value) = 0;
  virtual tvResult GetStatusCode(uint32_t* out) = 0;
  virtual tvResult GetContentLength(uint64_t* out) = 0;
  // The decoded value of the header named `name` or `name` plus ':'; NW_FAIL when none, or when
  // the response states it more than once with different values.
  virtual tvResult GetHeader(const char* name, tvCString* out) = 0;
  // Sends the one request of this layer; later calls send nothing.
  virtual tvResult SendGET() = 0;
};

class nwCHttpClientExLayer : public nwCApplicationStack, public tvIHttpClientExLayer {
 public:
  nwCHttpClientExLayer();

  tvResult AddRef() override { return nwCApplicationStack::AddRef(); }
  tvResult Release() override { return nwCApplicationStack::Release(); }
  tvResult QueryInterface(uint32_t iid, void** out) override { return nwCApplicationStack::QueryInterface(iid, out); }

  tvResult SetListener(nwIHttpClientExEventListener* listener, void* user) override;
  tvResult Open(const char* url) override;
  tvResult SetHeader(const char* name, const char* value) override;
  tvResult GetStatusCode(uint32_t* out) override;
  tvResult GetContentLength(uint64_t* out) override;
  tvResult GetHeader(const char* name, tvCString* out) override;
  tvResult SendGET() override;

  bool OnConnected() override;
  bool OnHostUnreachable() override;
  void OnClosed() override;
  bool OnConnectFailed() override;
  bool OnIdleTimeout() override;
  virtual void RegisterMessageHandlers();

  int64_t received() const { return received_; }

 private:
  static int32_t OnResponseDataThunk(const uint8_t* data, uint32_t length, void* user);
  int32_t OnResponseData(const uint8_t* data, uint32_t length);

  nwIHttpClientExEventListener* listener_ = nullptr;
  void* user_ = nullptr;
  nwCHttpRequest request_;
  nwCHttpResponse response_;
  tvCString path_;
  uint8_t header_complete_ = 0;
  int64_t received_ = 0;
  uint32_t head_scan_from_ = 0;  // where the search for the head's end resumes
};
