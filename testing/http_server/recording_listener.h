#pragma once
// A listener of the HTTP client layer that writes down the order of its calls ("connected;header;
// complete;closed;"), keeps the body, and, like every download session, closes the connection on
// the idle time-out when it is given one.

#include <cstdint>
#include <string>

#include "connection/qos_context.h"
#include "http/http_client_listener.h"

namespace trxtest {

class RecordingHttpListener : public nwIHttpClientExEventListener {
 public:
  void OnConnected(void*) override { calls += "connected;"; }
  void OnResponseHeader(void*) override { calls += "header;"; }
  int32_t OnReceiveData(void*, const uint8_t* data, uint32_t length) override {
    body.append(reinterpret_cast<const char*>(data), length);
    if (!calls.ends_with("data;")) calls += "data;";  // one mark per run, however TCP cut the bytes
    return static_cast<int32_t>(length);
  }
  void OnReceiveComplete(void*) override {
    calls += "complete;";
    done = true;
  }
  void OnSendReady(void*) override { calls += "sendready;"; }
  void OnClosed(void*) override {
    calls += "closed;";
    closed = done = true;
  }
  void OnConnectFailed(void*) override { calls += "connectfailed;"; }
  void OnTimeout(void*) override {
    calls += "timeout;";
    if (connection) connection->Close();
  }
  void OnHostUnreachable(void*) override { calls += "unreachable;"; }

  tvIQoSContext* connection = nullptr;  // closed on the idle time-out when set
  std::string calls;
  std::string body;
  bool done = false;  // complete or closed
  bool closed = false;
};

}  // namespace trxtest
