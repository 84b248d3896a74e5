#pragma once
// What the agent layer reports; each call only while a listener is set. Note OnReply: the user
// value comes first.

#include <cstdint>

class nwIAgentListener {
 public:
  virtual void OnConnected(void* user) = 0;
  virtual void OnReply(void* user, uint32_t value) = 0;
  virtual void OnClosed(void* user) = 0;
  virtual void OnConnectFailed(void* user) = 0;
  virtual void OnTimeout(void* user) = 0;

 protected:
  virtual ~nwIAgentListener() = default;
};
