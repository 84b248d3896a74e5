#pragma once
// What the HTTP client layer reports, in this slot order. Every call carries the user value given
// to SetListener and is made only while a listener is set; OnClosed is the last.

#include <cstdint>

class nwIHttpClientExEventListener {
 public:
  virtual void OnConnected(void* user) = 0;
  // The response head is complete and parsed; once per layer.
  virtual void OnResponseHeader(void* user) = 0;
  // Body bytes; returns how many were consumed (0..length). The rest is offered again.
  virtual int32_t OnReceiveData(void* user, const uint8_t* data, uint32_t length) = 0;
  // The consumed total reached a Content-Length above 0.
  virtual void OnReceiveComplete(void* user) = 0;
  // Never called: requests carry no body, so the send-drained event stays off.
  virtual void OnSendReady(void* user) = 0;
  virtual void OnClosed(void* user) = 0;
  virtual void OnConnectFailed(void* user) = 0;
  // Nothing arrived for the connection's idle period; the connection stays open.
  virtual void OnTimeout(void* user) = 0;
  virtual void OnHostUnreachable(void* user) = 0;

 protected:
  virtual ~nwIHttpClientExEventListener() = default;
};
